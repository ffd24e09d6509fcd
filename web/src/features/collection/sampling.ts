// Turning the latest advertisements into one stored sample per collected device and interval.
// Everything here but `appendDeviceSamples` is pure.
import type { DeviceRow, DeviceSampleRow, DeviceSnapshot } from '../../native/records';
import type { SampleSender } from './sample-sender';

/**
 * The longest sampling interval in minutes. A counter's day count restarts daily, so a longer
 * interval would lose laps, and browser timers overflow past about 35,791 minutes.
 */
export const MAX_INTERVAL_MIN = 1440;

/** The interval in effect: 1 to MAX_INTERVAL_MIN minutes (fractions stay); not a number gives 1. */
export function clampInterval(minutes: number): number {
  return Number.isFinite(minutes) ? Math.min(MAX_INTERVAL_MIN, Math.max(1, minutes)) : 1;
}

/** A finite number gives max(0, x); anything else gives 0. */
export function clampCount(x: unknown): number {
  return typeof x === 'number' && Number.isFinite(x) ? Math.max(0, x) : 0;
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** "yyyy-MM-dd HH:mm:ss" on the local clock. */
export function localTimeText(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(
    d.getMinutes(),
  )}:${pad2(d.getSeconds())}`;
}

export function localNowText(): string {
  return localTimeText(new Date());
}

/**
 * The advertised date counts as today when it is missing or not a positive number, when `now` does
 * not begin with a date, or when it equals now's yyyymmdd.
 */
export function isBroadcastDateToday(date: number | null | undefined, now: string): boolean {
  if (typeof date !== 'number' || !Number.isFinite(date) || date <= 0) return true;
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(now.slice(0, 10));
  if (!m) return true;
  return Math.trunc(date) === Number(m[1]) * 10000 + Number(m[2]) * 100 + Number(m[3]);
}

export interface SampleTiming {
  /** The tick's time in epoch milliseconds. */
  nowMs: number;
  /** When each device last had a sample in this run, in epoch milliseconds. */
  lastSampleAtById: ReadonlyMap<string, number>;
}

export interface SampleRowsResult {
  rows: DeviceRow[];
  lastLapsById: Map<string, number>;
  /** Present when `timing` was given: the sample times including this tick's. */
  lastSampleAtById?: Map<string, number>;
}

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The rows of the next tick and the next same-day bases. Speed is laps per minute: with `timing`,
 * over the real minutes since the device's previous sample of this run (an off-schedule tick would
 * otherwise understate it), else, and for a device's first sample, over the interval.
 */
export function computeSampleRows(
  rows: readonly DeviceRow[],
  advertCache: ReadonlyMap<string, DeviceSnapshot>,
  lastLapsById: ReadonlyMap<string, number>,
  intervalMin: number,
  now: string,
  timing?: SampleTiming,
): SampleRowsResult {
  const interval = clampInterval(intervalMin);
  const rowById = new Map(rows.map((r) => [r.id, r]));
  const newIds = [...advertCache.keys()].filter((id) => !rowById.has(id)).sort(byCodeUnits);
  const ids = [...rows.map((r) => r.id), ...newIds];

  const nextLaps = new Map(lastLapsById);
  const nextSampleAt = timing ? new Map(timing.lastSampleAtById) : undefined;
  const out: DeviceRow[] = [];

  for (const id of ids) {
    const advert = advertCache.get(id);
    const row = rowById.get(id);
    const from = advert ?? row!;
    const date = from.broadcastDateYyyymmdd;
    const source = {
      id: from.id,
      name: from.name,
      todayCount: clampCount(from.todayCount),
      broadcastDateYyyymmdd: typeof date === 'number' && Number.isFinite(date) ? Math.trunc(date) : null,
      synced: from.synced,
      initReady: from.initReady,
      rssi: from.rssi ?? null,
    };

    if (!advert && row && !row.live) {
      out.push(row);
      continue;
    }

    if (row && row.collect === false) {
      out.push({
        ...row,
        name: source.name,
        rssi: source.rssi,
        synced: source.synced,
        initReady: source.initReady,
        broadcastDateYyyymmdd: source.broadcastDateYyyymmdd,
        todayCount: clampCount(source.todayCount),
        collect: false,
        live: advert ? true : row.live,
      });
      continue;
    }

    const today = source.todayCount;
    const last = nextLaps.get(id);
    const sameDay = isBroadcastDateToday(source.broadcastDateYyyymmdd, now);
    let incremental = 0;
    let speed = 0;
    if (sameDay && last !== undefined) {
      incremental = today >= last ? today - last : today;
      let minutes = interval;
      const previous = timing?.lastSampleAtById.get(id);
      if (timing && previous !== undefined && timing.nowMs > previous) minutes = (timing.nowMs - previous) / 60_000;
      speed = incremental / minutes;
    }
    if (sameDay) nextLaps.set(id, today);
    if (nextSampleAt && timing) nextSampleAt.set(id, timing.nowMs);

    out.push({
      id: source.id,
      name: source.name,
      incremental: clampCount(incremental),
      todayCount: clampCount(today),
      speed: clampCount(speed),
      updatedAt: now,
      synced: source.synced,
      initReady: source.initReady,
      rssi: source.rssi,
      collect: row ? row.collect !== false : true,
      live: advert ? true : row ? row.live : false,
      broadcastDateYyyymmdd: source.broadcastDateYyyymmdd,
    });
  }

  return nextSampleAt
    ? { rows: out, lastLapsById: nextLaps, lastSampleAtById: nextSampleAt }
    : { rows: out, lastLapsById: nextLaps };
}

/**
 * The samples of the collected live rows, in row order. Every number is finite (JSON has no NaN:
 * it would arrive as null and the store would refuse the whole tick), counts are whole numbers.
 */
export function sampleRowsOf(rows: readonly DeviceRow[]): DeviceSampleRow[] {
  return rows
    .filter((r) => r.collect !== false && r.live !== false)
    .map((r) => ({
      deviceId: r.id,
      incremental: Math.trunc(clampCount(r.incremental)),
      todayCount: Math.trunc(clampCount(r.todayCount)),
      synced: r.synced === true,
      speed: clampCount(r.speed),
      recordedAt: r.updatedAt ?? '',
    }));
}

/** Hands the tick's samples to the sender; sends nothing when no row is collected and live. */
export function appendDeviceSamples(rows: readonly DeviceRow[], sender: SampleSender, nowMs = Date.now()): void {
  sender.submit(sampleRowsOf(rows), nowMs);
}
