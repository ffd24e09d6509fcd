// Whole local days numbered from an anchor day. All arithmetic goes through the local calendar
// (date-fns adds days with setDate), so a daylight-saving change never moves a day.
import { addDays, differenceInCalendarDays, format, isValid, startOfDay } from 'date-fns';

export type ExportSelection =
  { kind: 'all' } | { kind: 'single'; date: Date } | { kind: 'range'; from: Date; to: Date };

export const DATE_KEY_FORMAT = 'yyyy-MM-dd';

export function isValidDate(d: unknown): d is Date {
  return d instanceof Date && isValid(d);
}

/** The local start of the day `index` days after `anchor` (invalid when either is). */
export function dayOf(anchor: Date, index: number): Date {
  if (!isValidDate(anchor) || !Number.isFinite(index)) return new Date(NaN);
  return startOfDay(addDays(anchor, index));
}

/** Whole calendar days from `anchor` to `day`. */
export function dayIndexOf(anchor: Date, day: Date): number {
  return differenceInCalendarDays(day, anchor);
}

export function clampIndex(index: number, last: number): number {
  return Math.min(Math.max(index, 0), last);
}

export function todayStart(): Date {
  return startOfDay(new Date());
}

/** "yyyy-MM-dd" of a local day, or null for an invalid date. */
export function dateKeyOf(d: Date): string | null {
  return isValidDate(d) ? format(d, DATE_KEY_FORMAT) : null;
}

/** The export selection of a day range given as indexes from `anchor`. */
export function buildExportSelection(anchor: Date, span: number, from: number, to: number): ExportSelection {
  if (!isValidDate(anchor)) return { kind: 'all' };
  const last = Math.max(0, span - 1);
  const low = clampIndex(Math.min(from, to), last);
  const high = clampIndex(Math.max(from, to), last);
  const first = dayOf(anchor, low);
  const end = dayOf(anchor, high);
  if (!isValidDate(first) || !isValidDate(end)) return { kind: 'all' };
  if (first.getTime() === end.getTime()) return { kind: 'single', date: first };
  return { kind: 'range', from: first, to: end };
}

/** "yyyy-MM-dd{sep}yyyy-MM-dd" for the two range ends, or "—" when a day is not valid. */
export function rangeLabel(anchor: Date, from: number, to: number, separator: string): string {
  const a = dateKeyOf(dayOf(anchor, from));
  const b = dateKeyOf(dayOf(anchor, to));
  return a && b ? `${a}${separator}${b}` : '—';
}

/**
 * The range ends (as day indexes) that the calendar's OK applies: the picked days, ordered, kept
 * inside the selectable days. `to` missing picks the one day `from`.
 */
export function pickedRangeIndexes(
  picked: { from: Date; to?: Date },
  bounds: { start: Date; end: Date },
  anchor: Date,
  span: number,
): [number, number] {
  const end = picked.to ?? picked.from;
  let low = startOfDay(picked.from.getTime() <= end.getTime() ? picked.from : end);
  let high = startOfDay(picked.from.getTime() <= end.getTime() ? end : picked.from);
  if (low.getTime() < bounds.start.getTime()) low = bounds.start;
  if (high.getTime() > bounds.end.getTime()) high = bounds.end;
  if (low.getTime() > high.getTime()) high = low;
  const last = Math.max(0, span - 1);
  let a = clampIndex(dayIndexOf(anchor, low), last);
  let b = clampIndex(dayIndexOf(anchor, high), last);
  if (a > b) [a, b] = [b, a];
  return [a, b];
}
