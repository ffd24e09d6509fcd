// Pure helpers of the scan log window: line format, the counter test, the device-id filter and the
// connection summary.
import type { Translate } from '../../i18n';
import type { BleDebugLogEntry, ConnectionMetricsReport } from '../../native/records';

/** The log keeps at most this many entries, dropping the oldest first. */
export const MAX_LOG_ENTRIES = 2500;

/** The id of lines that concern no peripheral. */
export const NO_DEVICE_ID = '—';

const COUNTER_NAME_PREFIX = 'VelmoriCounter';
const TRACE_WIDTH = 14;

export function formatBleLogLine(entry: BleDebugLogEntry): string {
  const name = entry.localName ?? '—';
  const rssi = entry.rssi === null || entry.rssi === undefined ? '—' : String(entry.rssi);
  let line = `[${entry.iso}] ${entry.trace.padEnd(TRACE_WIDTH, ' ')} ${entry.id} ${name} RSSI:${rssi}`;
  if (entry.detail !== null && entry.detail !== undefined && entry.detail.trim() !== '') line += ` | ${entry.detail}`;
  return line;
}

export function isCounterAdvert(entry: BleDebugLogEntry): boolean {
  if (entry.localName !== null && entry.localName !== undefined && entry.localName.startsWith(COUNTER_NAME_PREFIX)) {
    return true;
  }
  if (entry.trace === 'mfg_data' && entry.detail !== null && entry.detail !== undefined) {
    const upper = entry.detail.toUpperCase();
    return upper.includes('0X07D7') || upper.includes('VELMORI CID');
  }
  return false;
}

/** Lower case, keeping only 0-9 and a-f: colons, dashes and case do not matter. */
export function hexNormalize(text: string): string {
  return text.toLowerCase().replace(/[^0-9a-f]/g, '');
}

export function matchesDeviceIdQuery(id: string, query: string): boolean {
  const q = query.trim();
  if (q === '') return true;
  if (id === NO_DEVICE_ID) return false;
  const hex = hexNormalize(q);
  if (hex !== '' && hexNormalize(id).includes(hex)) return true;
  return id.toLowerCase().includes(q.toLowerCase());
}

/** One received entry with its line, formatted once when it arrives. */
export interface LogRecord {
  entry: BleDebugLogEntry;
  line: string;
  counter: boolean;
  /** Columns of `line` in a monospace font. */
  cols: number;
}

export function toLogRecord(entry: BleDebugLogEntry): LogRecord {
  const line = formatBleLogLine(entry);
  return { entry, line, counter: isCounterAdvert(entry), cols: displayColumns(line) };
}

/** Appends in arrival order and keeps the newest `max`. */
export function appendCapped<T>(list: readonly T[], added: readonly T[], max = MAX_LOG_ENTRIES): T[] {
  if (added.length === 0) return list as T[];
  const all = list.length + added.length <= max ? list.concat(added) : list.concat(added).slice(-max);
  return all;
}

/** Ids (other than "—") of counters anywhere in the buffer, not only among the shown lines. */
export function counterIds(records: readonly LogRecord[]): Set<string> {
  const ids = new Set<string>();
  for (const r of records) if (r.counter && r.entry.id !== NO_DEVICE_ID) ids.add(r.entry.id);
  return ids;
}

export function shownRecords(records: readonly LogRecord[], devicesOnly: boolean, deviceIdQuery: string): LogRecord[] {
  const query = deviceIdQuery.trim();
  const counters = devicesOnly ? counterIds(records) : null;
  if (!counters && query === '') return records as LogRecord[];
  return records.filter((r) => {
    const { id } = r.entry;
    if (counters && (id === NO_DEVICE_ID || !counters.has(id))) return false;
    return query === '' || matchesDeviceIdQuery(id, query);
  });
}

export function shownLines(records: readonly LogRecord[], devicesOnly: boolean, deviceIdQuery: string): string[] {
  return shownRecords(records, devicesOnly, deviceIdQuery).map((r) => r.line);
}

/** Columns a line takes in a monospace font: East Asian wide characters take two. */
export function displayColumns(line: string): number {
  let cols = 0;
  for (const ch of line) {
    const cp = ch.codePointAt(0)!;
    const wide =
      (cp >= 0x1100 && cp <= 0x115f) ||
      (cp >= 0x2e80 && cp <= 0xa4cf) ||
      (cp >= 0xac00 && cp <= 0xd7a3) ||
      (cp >= 0xf900 && cp <= 0xfaff) ||
      (cp >= 0xfe30 && cp <= 0xfe4f) ||
      (cp >= 0xff00 && cp <= 0xff60) ||
      (cp >= 0xffe0 && cp <= 0xffe6) ||
      (cp >= 0x1f300 && cp <= 0x1faff) ||
      (cp >= 0x20000 && cp <= 0x3fffd);
    cols += wide ? 2 : 1;
  }
  return cols;
}

/**
 * The lines of a log area to put in the document: those in view, with `overscan` more on each
 * side. Without a known viewport (no layout yet) every line is drawn.
 */
export function visibleRange(
  total: number,
  scrollTop: number,
  viewportPx: number,
  linePx: number,
  overscan = 10,
): { first: number; end: number } {
  if (viewportPx <= 0) return { first: 0, end: total };
  const first = Math.max(0, Math.floor(scrollTop / linePx) - overscan);
  const end = Math.min(total, Math.ceil((scrollTop + viewportPx) / linePx) + overscan);
  return { first: Math.min(first, end), end };
}

export function formatConnectionMetrics(report: ConnectionMetricsReport, t: Translate): string {
  if (report.gattSampleCount === 0 && report.initSampleCount === 0) return t('ble.metricsNoSamples');
  const init =
    report.avgInitTotalMs === null || report.avgInitTotalMs === undefined
      ? ''
      : t('ble.metricsInitAvg', { ms: report.avgInitTotalMs, n: report.initSampleCount });
  const skipDiscover = t('ble.metricsSkipDiscover', { pct: report.discoverSkipRatePct });
  return t('ble.metricsSummary', {
    count: report.gattSampleCount,
    resolve: report.avgResolveMs,
    connect: report.avgConnectMs,
    discover: report.avgDiscoverMs,
    setup: report.avgSetupMs,
    avg: report.avgGattTotalMs,
    p95: report.p95GattTotalMs,
    skipDiscover,
    init,
  });
}
