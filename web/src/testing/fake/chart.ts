// The chart's reads over the live and the demo store: whole series, the compact columns after a
// sample id, and the full columns as bytes. The demo store's day index stops at its last generated
// day.
import type { ChartBytesHead, ChartColumns, ChartSeries } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import type { SampleState } from './samples';
import { parseLocal, type StoredSample } from './support';

const DEMO_LAST_DAY_INDEX = 2;

export const CHART_ARGS = {
  get_live_chart_series: { deviceIds: 'OptTextList' },
  demo_get_chart_series: { deviceIds: 'OptTextList' },
  get_live_chart_columns: { deviceIds: 'OptTextList', afterId: 'OptInteger' },
  demo_get_chart_columns: { deviceIds: 'OptTextList', afterId: 'OptInteger' },
  get_live_chart_bytes: { deviceIds: 'OptTextList' },
  demo_get_chart_bytes: { deviceIds: 'OptTextList' },
} satisfies Partial<ArgSpecs>;

/** Binary replies waiting at their paths until they are fetched once, as the shell keeps them. */
export class ReplyBytesStore {
  private readonly waiting = new Map<string, ArrayBuffer>();
  private next = 0;

  put(bytes: ArrayBuffer): string {
    const path = `/.reply-bytes/fake-${++this.next}`;
    this.waiting.set(path, bytes);
    return path;
  }

  take(path: string): ArrayBuffer | undefined {
    const bytes = this.waiting.get(path);
    this.waiting.delete(path);
    return bytes;
  }
}

export function chartHandlers(s: SampleState, store: ReplyBytesStore): Handlers<keyof typeof CHART_ARGS> {
  return {
    get_live_chart_bytes: ({ deviceIds }) => chartBytes(store, chartColumns(s.samples, s.profiles, deviceIds, null)),
    demo_get_chart_bytes: ({ deviceIds }) =>
      chartBytes(store, chartColumns(s.demoSamples, s.demoProfiles, deviceIds, null, DEMO_LAST_DAY_INDEX)),
    get_live_chart_series: ({ deviceIds }) => chartSeries(s.samples, s.profiles, deviceIds),
    demo_get_chart_series: ({ deviceIds }) =>
      chartSeries(s.demoSamples, s.demoProfiles, deviceIds, DEMO_LAST_DAY_INDEX),
    get_live_chart_columns: ({ deviceIds, afterId }) => chartColumns(s.samples, s.profiles, deviceIds, afterId),
    demo_get_chart_columns: ({ deviceIds, afterId }) =>
      chartColumns(s.demoSamples, s.demoProfiles, deviceIds, afterId, DEMO_LAST_DAY_INDEX),
  };
}

type ChartPoint = ChartSeries['samples'][number];

// Absent and null arguments both mean none, as the dispatcher reads them.
function chartSeries(
  samples: StoredSample[],
  names: Map<string, string>,
  deviceIds: string[] | null | undefined,
  maxDayIndex?: number,
): ChartSeries[] {
  const chart = chartPoints(samples, deviceIds, maxDayIndex);
  if (!chart) return [];
  return [...chart.byDevice].map(([deviceId, list]) => ({
    deviceId,
    name: names.get(deviceId) ?? deviceId,
    samples: list.map(({ point }) => point),
  }));
}

function chartColumns(
  samples: StoredSample[],
  names: Map<string, string>,
  deviceIds: string[] | null | undefined,
  afterId: number | null | undefined,
  maxDayIndex?: number,
): ChartColumns {
  const lastId = samples.reduce((m, s) => Math.max(m, s.seq), 0);
  const chart = chartPoints(samples, deviceIds, maxDayIndex);
  if (!chart) return { lastId, firstDateKey: null, series: [] };
  const after = afterId ?? null;
  const series: ChartColumns['series'] = [];
  for (const [deviceId, list] of chart.byDevice) {
    const kept = after === null ? list : list.filter(({ seq }) => seq > after);
    if (kept.length === 0) continue;
    series.push({
      deviceId,
      name: names.get(deviceId) ?? deviceId,
      capturedAtMs: kept.map(({ point }) => point.capturedAtMs),
      dayIndex: kept.map(({ point }) => point.dayIndex),
      laps: kept.map(({ point }) => point.laps),
    });
  }
  return { lastId, firstDateKey: chart.firstDateKey, series };
}

// The layout of the native side: every time, then every lap count (doubles), then every day number.
export function chartBytes(store: ReplyBytesStore, columns: ChartColumns): ChartBytesHead {
  const total = columns.series.reduce((n, c) => n + c.laps.length, 0);
  const bytes = new ArrayBuffer(total * 20);
  const times = new Float64Array(bytes, 0, total);
  const laps = new Float64Array(bytes, total * 8, total);
  const days = new Int32Array(bytes, total * 16, total);
  let at = 0;
  for (const c of columns.series) {
    times.set(c.capturedAtMs, at);
    laps.set(c.laps, at);
    days.set(c.dayIndex, at);
    at += c.laps.length;
  }
  return {
    lastId: columns.lastId,
    firstDateKey: columns.firstDateKey,
    points: total,
    series: columns.series.map((c) => ({ deviceId: c.deviceId, name: c.name, points: c.laps.length })),
    bytesPath: store.put(bytes),
  };
}

/** Every chosen device's points by device id, each device's by time (ties by increment, then id). */
function chartPoints(
  samples: StoredSample[],
  deviceIds: string[] | null | undefined,
  maxDayIndex?: number,
): { firstDateKey: string; byDevice: Map<string, { seq: number; point: ChartPoint }[]> } | null {
  if (samples.length === 0) return null;
  const earliest = samples.map((s) => s.recordedAt).sort()[0];
  if (earliest.length < 10) return null;
  const day0 = parseLocal(`${earliest.slice(0, 10)} 00:00:00`);
  if (!day0) throw `实盘库起始日解析失败：${earliest}`;
  const wanted = deviceIds && deviceIds.length > 0 ? new Set(deviceIds) : null;
  const byDevice = new Map<string, { seq: number; point: ChartPoint }[]>();
  const order = (a: StoredSample, b: StoredSample) =>
    a.deviceId !== b.deviceId
      ? a.deviceId < b.deviceId
        ? -1
        : 1
      : a.recordedAt !== b.recordedAt
        ? a.recordedAt < b.recordedAt
          ? -1
          : 1
        : a.incremental !== b.incremental
          ? a.incremental - b.incremental
          : a.seq - b.seq;
  for (const s of [...samples].sort(order)) {
    if (wanted && !wanted.has(s.deviceId)) continue;
    const at = parseLocal(s.recordedAt);
    if (!at) throw `实盘时间解析失败 (${s.recordedAt}): bad format`;
    const day = new Date(at.getFullYear(), at.getMonth(), at.getDate());
    let dayIndex = Math.max(0, Math.round((day.getTime() - day0.getTime()) / 86_400_000));
    if (maxDayIndex !== undefined) dayIndex = Math.min(dayIndex, maxDayIndex);
    const list = byDevice.get(s.deviceId) ?? [];
    list.push({
      seq: s.seq,
      point: {
        capturedAtMs: at.getTime(),
        dateKey: s.recordedAt.slice(0, 10),
        dayIndex,
        laps: Math.max(0, s.incremental),
      },
    });
    byDevice.set(s.deviceId, list);
  }
  return { firstDateKey: earliest.slice(0, 10), byDevice };
}
