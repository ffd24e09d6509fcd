// What the fake bridge's owner modules share: the stored sample row, the event sender, JSON round
// trips, local times as the store writes them, and the dispatcher's wording for a wrong value.
import type { NativeEventName, NativeEvents } from '../../native/events';
import type { DeviceSampleRow } from '../../native/records';

export interface StoredSample extends DeviceSampleRow {
  /** Insertion order, as the store's row id. */
  seq: number;
}

/** Delivers one event to the page's listeners. */
export type Emit = <E extends NativeEventName>(event: E, payload: NativeEvents[E]) => void;

/** The row ids of both stores, in insertion order. */
export class RowIds {
  private next = 1;

  take(): number {
    return this.next++;
  }
}

/** A value as the dispatcher names it in an invalid-arguments text. */
export function describeValue(v: unknown): string {
  if (v === null || v === undefined) return 'unit value';
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
  if (Array.isArray(v)) return 'sequence';
  return 'map';
}

export function jsonCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

export function localText(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(
    d.getMinutes(),
  )}:${pad2(d.getSeconds())}`;
}

export function parseLocal(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}
