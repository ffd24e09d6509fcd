// The chart's reads over the live and the demo store: whole series and the compact columns after a
// sample id. The demo store's day index stops at its last generated day.
import type { ChartColumns, ChartSeries } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import type { SampleState } from './samples';
import { parseLocal, type StoredSample } from './support';

const DEMO_LAST_DAY_INDEX = 2;

export const CHART_ARGS = {
  get_live_chart_series: { deviceIds: 'OptTextList' },
  demo_get_chart_series: { deviceIds: 'OptTextList' },
  get_live_chart_columns: { deviceIds: 'OptTextList', afterId: 'OptInteger' },
  demo_get_chart_columns: { deviceIds: 'OptTextList', afterId: 'OptInteger' },
} satisfies Partial<ArgSpecs>;

export function chartHandlers(s: SampleState): Handlers<keyof typeof CHART_ARGS> {
  return {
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
