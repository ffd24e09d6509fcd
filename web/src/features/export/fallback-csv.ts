// The export's command record, and the CSV that the tab writes itself from the devices-table rows
// when a live export fails.
import { format } from 'date-fns';
import type { DeviceRow, ExportDevicesArgs, ExportFilter } from '../../native/records';

/** A selection of local days, as the shared filters give it. */
export type DaySelection = { kind: 'all' } | { kind: 'single'; date: Date } | { kind: 'range'; from: Date; to: Date };

const DAY = 'yyyy-MM-dd';

export function exportFilterOf(selection: DaySelection): ExportFilter {
  switch (selection.kind) {
    case 'single':
      return { kind: 'single', date: format(selection.date, DAY) };
    case 'range': {
      const [a, b] =
        selection.from.getTime() <= selection.to.getTime()
          ? [selection.from, selection.to]
          : [selection.to, selection.from];
      return { kind: 'range', from: format(a, DAY), to: format(b, DAY) };
    }
    default:
      return { kind: 'all' };
  }
}

export function exportArgsOf(
  selection: DaySelection,
  deviceIds: readonly string[] | null,
  mergeByHour: boolean,
): ExportDevicesArgs {
  return {
    filter: exportFilterOf(selection),
    deviceIds: deviceIds && deviceIds.length > 0 ? [...deviceIds] : null,
    mergeByHour,
  };
}

/** The selection as the fixed text of the no-rows message. */
export function rangeLabelOf(filter: ExportFilter): string {
  if (filter.kind === 'single') return `单日 · ${filter.date}`;
  if (filter.kind === 'range') return `${filter.from} — ${filter.to}`;
  return '全部';
}

/** The kind part of a fallback file name. */
export function fallbackKind(filter: ExportFilter): 'all' | 'day' | 'range' {
  return filter.kind === 'single' ? 'day' : filter.kind === 'range' ? 'range' : 'all';
}

export function fallbackFileName(kind: 'all' | 'day' | 'range', now: Date): string {
  return `ble-tallymere-export_${kind}_ui_${format(now, 'yyyy-MM-dd_HHmm')}.csv`;
}

/** Whether a devices-table row belongs in the fallback CSV of this selection. */
export function rowPassesFallback(
  row: Pick<DeviceRow, 'id' | 'updatedAt'>,
  filter: ExportFilter,
  deviceIds: readonly string[] | null,
): boolean {
  if (deviceIds && deviceIds.length > 0 && !deviceIds.includes(row.id)) return false;
  if (filter.kind === 'all') return true;
  const head = typeof row.updatedAt === 'string' ? row.updatedAt.trim().slice(0, 10) : '';
  if (!/^\d{4}-\d{2}-\d{2}$/.test(head)) return false;
  if (filter.kind === 'single') return head === filter.date;
  return head >= filter.from && head <= filter.to;
}

/** A spreadsheet runs a field beginning with one of these as a formula; anyone near a counter can name it so. */
const FORMULA_START = /^[=+\-@\t\r]/;

/** One text field: a leading "'" when it would read as a formula, then quoted when it must be. */
function csvField(value: string): string {
  const text = FORMULA_START.test(value) ? `'${value}` : value;
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

export const FALLBACK_CSV_HEADER = ['时间', '设备名称', '设备ID', '增量圈数', '当天圈数', '速度'];
export const FALLBACK_CSV_TYPE = 'text/csv;charset=utf-8';

/** UTF-8 text with a byte-order mark, CR LF between lines, none after the last. */
export function buildFallbackCsv(
  rows: readonly Pick<DeviceRow, 'id' | 'name' | 'incremental' | 'todayCount' | 'updatedAt' | 'speed'>[],
): string {
  const lines = [FALLBACK_CSV_HEADER.map(csvField).join(',')];
  for (const r of rows) {
    lines.push(
      [
        csvField(String(r.updatedAt ?? '')),
        csvField(String(r.name ?? '')),
        csvField(String(r.id)),
        String(count(r.incremental)),
        String(count(r.todayCount)),
        count(r.speed).toFixed(2),
      ].join(','),
    );
  }
  return '\uFEFF' + lines.join('\r\n');
}
