// Pure helpers of the hourly laps chart: colours, the loaded points and what ticks add to them,
// hours of day, the y axis, statistics and the zoom snap. Nothing here touches ECharts or the page.
import type { ChartColumns } from '../../native/records';

export const MS_PER_HOUR = 3_600_000;
export const LOWEST_Y_MAX = 80;
export const ZOOM_SNAP_TOLERANCE = 0.001;

// ---- colours --------------------------------------------------------------------------------

/** FNV-1a, 32 bits, over UTF-16 code units. */
function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** The colour of a device, from its id alone. */
export function seriesColorForId(id: string): string {
  if (id.startsWith('demo-device')) {
    const m = /^demo-device-(\d+)$/i.exec(id);
    const n = m ? Number(m[1]) : fnv1a(id) % 401;
    const hue = ((((n % 601) + 503) * 137.508) % 360).toFixed(1);
    const sat = 52 + (n % 6) * 5;
    const light = 41 + ((n >>> 4) % 5) * 3;
    return `hsl(${hue} ${sat}% ${light}%)`;
  }
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(31, h) + id.charCodeAt(i)) | 0;
  const hue = Math.abs(h % 348) + 12;
  const sat = 52 + (Math.abs(h) % 38);
  const light = 38 + (Math.abs(h >> 9) % 18);
  return `hsl(${hue} ${sat}% ${light}%)`;
}

// ---- hours of day ----------------------------------------------------------------------------

/**
 * The local wall-clock hour of an instant (hours + minutes / 60 + seconds / 3600), so that on a
 * day of a clock change it agrees with the time the tooltip shows.
 */
export function hourOfDay(ms: number): number {
  if (!Number.isFinite(ms)) return 0;
  const d = new Date(ms);
  const h = d.getHours();
  if (Number.isNaN(h)) return 0;
  return clampHour(h + d.getMinutes() / 60 + d.getSeconds() / 3600);
}

function clampHour(v: number): number {
  return Math.min(Math.max(v, 0), 23.999999999);
}

/**
 * `hourOfDay` for many instants in time order: each local day's midnight is looked up once, and
 * on a day without a clock change the wall clock is the time since that midnight.
 */
export class HourOfDayCache {
  private start = NaN;
  private end = NaN;
  private regular = false;

  of(ms: number): number {
    if (!(ms >= this.start && ms < this.end)) {
      const d = new Date(ms);
      if (Number.isNaN(d.getTime())) return 0;
      const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate());
      const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1);
      this.start = midnight.getTime();
      this.end = next.getTime();
      this.regular =
        this.end - this.start === 86_400_000 &&
        midnight.getTimezoneOffset() === new Date(this.end - 1).getTimezoneOffset();
    }
    if (!this.regular) return hourOfDay(ms);
    const s = Math.floor((ms - this.start) / 1000);
    return clampHour(Math.floor(s / 3600) + Math.floor((s % 3600) / 60) / 60 + (s % 60) / 3600);
  }
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** "HH:mm" of an hour value; 24:00 from 23.999 on. */
export function hourText(v: number): string {
  if (v >= 23.999) return '24:00';
  let s = Number.isFinite(v) ? Math.floor(v * 3600 + 0.000001) : 0;
  s = Math.min(Math.max(s, 0), 86_399);
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}`;
}

/** Local "yyyy-MM-dd HH:mm:ss" of an instant, or "—". */
export function localTimeText(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(ms) || Number.isNaN(d.getTime())) return '—';
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

// ---- the loaded points ------------------------------------------------------------------------

/** The range a Date can hold, 100,000,000 days either side of 1970. */
const MAX_DATE_MS = 8.64e15;

function isValidInstant(ms: unknown): ms is number {
  return typeof ms === 'number' && Number.isFinite(ms) && Math.abs(ms) <= MAX_DATE_MS;
}

/**
 * One device's points as parallel typed arrays, in the store's order (by recorded time). Points are
 * only ever added at the end, so a range of them once read never changes; the arrays are replaced
 * by larger copies as they fill up.
 */
export class PointColumns {
  length = 0;
  capturedAtMs: Float64Array;
  dayIndex: Int32Array;
  laps: Float64Array;
  /** The largest day index held, -1 while empty. */
  maxDay = -1;
  /** Day indexes never go down along the points (the store's order keeps them so). */
  dayOrdered = true;

  constructor(capacity = 0) {
    this.capturedAtMs = new Float64Array(capacity);
    this.dayIndex = new Int32Array(capacity);
    this.laps = new Float64Array(capacity);
  }

  /** A copy that can take `extra` more points before it grows. */
  copy(extra = 0): PointColumns {
    const c = new PointColumns(this.length + extra);
    c.capturedAtMs.set(this.capturedAtMs.subarray(0, this.length));
    c.dayIndex.set(this.dayIndex.subarray(0, this.length));
    c.laps.set(this.laps.subarray(0, this.length));
    c.length = this.length;
    c.maxDay = this.maxDay;
    c.dayOrdered = this.dayOrdered;
    return c;
  }

  reserve(extra: number): void {
    const need = this.length + extra;
    if (need <= this.capturedAtMs.length) return;
    const size = Math.max(need, Math.ceil(this.capturedAtMs.length * 1.5), 16);
    const grow = <T extends Float64Array | Int32Array>(old: T, make: (n: number) => T): T => {
      const next = make(size);
      next.set(old.subarray(0, this.length));
      return next;
    };
    this.capturedAtMs = grow(this.capturedAtMs, (n) => new Float64Array(n));
    this.dayIndex = grow(this.dayIndex, (n) => new Int32Array(n));
    this.laps = grow(this.laps, (n) => new Float64Array(n));
  }

  push(capturedAtMs: number, dayIndex: number, laps: number): void {
    if (this.length === this.capturedAtMs.length) this.reserve(1);
    const i = this.length++;
    this.capturedAtMs[i] = capturedAtMs;
    this.dayIndex[i] = dayIndex;
    this.laps[i] = laps;
    if (i > 0 && dayIndex < this.dayIndex[i - 1]) this.dayOrdered = false;
    if (dayIndex > this.maxDay) this.maxDay = dayIndex;
  }
}

/** One loaded device: every valid point, and those with laps above 0 (`all` itself while it has no zero). */
export interface LoadedDevice {
  deviceId: string;
  name: string;
  color: string;
  all: PointColumns;
  positive: PointColumns;
}

/** The points of one series of a reply that the chart can use, or null when the series is unusable. */
interface ValidPoints {
  deviceId: string;
  name: string;
  at: number[];
  day: number[];
  laps: number[];
}

// A column of a reply: a JSON array, or a typed array of a full load's bytes.
const isColumn = (v: unknown): v is ArrayLike<unknown> =>
  Array.isArray(v) || v instanceof Float64Array || v instanceof Int32Array;

function validPoints(s: unknown): ValidPoints | null {
  if (!s || typeof s !== 'object') return null;
  const { deviceId, name, capturedAtMs, dayIndex, laps } = s as Record<string, unknown>;
  if (!isColumn(capturedAtMs) || !isColumn(dayIndex) || !isColumn(laps)) return null;
  const out: ValidPoints = { deviceId: String(deviceId), name: String(name), at: [], day: [], laps: [] };
  const n = Math.min(capturedAtMs.length, dayIndex.length, laps.length);
  for (let i = 0; i < n; i++) {
    const ms: unknown = capturedAtMs[i];
    const d: unknown = dayIndex[i];
    const l: unknown = laps[i];
    if (!isValidInstant(ms) || typeof l !== 'number' || !Number.isFinite(l)) continue;
    if (typeof d !== 'number' || !Number.isFinite(d)) continue;
    out.at.push(ms);
    out.day.push(Math.trunc(d));
    out.laps.push(l);
  }
  return out;
}

function loadedDevice(points: ValidPoints): LoadedDevice {
  const all = new PointColumns(points.at.length);
  return { deviceId: points.deviceId, name: points.name, color: seriesColorForId(points.deviceId), all, positive: all };
}

function addPoints(device: LoadedDevice, points: ValidPoints): void {
  const { all } = device;
  all.reserve(points.at.length);
  for (let i = 0; i < points.at.length; i++) {
    const laps = points.laps[i];
    // The first zero parts the two: until then every point had laps above 0.
    if (!(laps > 0) && device.positive === all) device.positive = all.copy();
    all.push(points.at[i], points.day[i], laps);
    if (laps > 0 && device.positive !== all) device.positive.push(points.at[i], points.day[i], laps);
  }
}

/** Code point order, which is the byte order of UTF-8 in which the store sorts device ids. */
export function compareIds(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.codePointAt(i)!;
    const y = b.codePointAt(i)!;
    if (x !== y) return x - y;
    if (x > 0xffff) i++;
  }
  return a.length - b.length;
}

/**
 * Every point the chart has loaded, with the store's cursor: a full load makes it, and the samples
 * of a sampling tick are added to it, so that it always holds what a full load would give.
 */
export class LoadedChart {
  private constructor(
    /** The store's greatest sample id when it was last read. */
    public lastId: number,
    /** Day 0 of the store, "yyyy-MM-dd", or null for an empty store. */
    public readonly firstDateKey: string | null,
    /** The devices in the store's order (device id by bytes). */
    public devices: LoadedDevice[],
  ) {}

  static fromColumns(reply: ChartColumns): LoadedChart {
    const devices: LoadedDevice[] = [];
    for (const s of Array.isArray(reply?.series) ? reply.series : []) {
      const points = validPoints(s);
      if (!points || points.at.length === 0) continue;
      const device = loadedDevice(points);
      addPoints(device, points);
      devices.push(device);
    }
    return new LoadedChart(cursorOf(reply), firstDateKeyOf(reply), devices);
  }

  /** The latest day of any loaded point, -1 when none. */
  get maxDay(): number {
    let max = -1;
    for (const d of this.devices) if (d.all.maxDay > max) max = d.all.maxDay;
    return max;
  }

  /**
   * Adds the samples stored after `lastId` and answers how many points it added. Refused (null,
   * changing nothing) where a full load would give more than these points at the end of their
   * devices: another day 0, a store that lost samples, a device's new name, a point that is not
   * the latest of its device, or a new latest day. The caller then loads everything again.
   */
  append(reply: ChartColumns): number | null {
    if (firstDateKeyOf(reply) !== this.firstDateKey) return null;
    const lastId = cursorOf(reply);
    if (lastId < this.lastId) return null;
    const latestDay = this.maxDay;
    const byId = new Map(this.devices.map((d) => [d.deviceId, d]));
    const adds: { device: LoadedDevice | null; points: ValidPoints }[] = [];
    for (const s of Array.isArray(reply?.series) ? reply.series : []) {
      const points = validPoints(s);
      if (!points || points.at.length === 0) continue;
      const device = byId.get(points.deviceId) ?? null;
      if (device && device.name !== points.name) return null;
      let lastAt = -Infinity;
      let lastLaps = -Infinity;
      if (device) {
        const i = device.all.length - 1;
        lastAt = device.all.capturedAtMs[i];
        lastLaps = device.all.laps[i];
      }
      for (let i = 0; i < points.at.length; i++) {
        const at = points.at[i];
        const laps = points.laps[i];
        // The store orders a device's points by time, then laps: a new point must come after.
        if (at < lastAt || (at === lastAt && laps < lastLaps)) return null;
        if (points.day[i] > latestDay && latestDay >= 0) return null;
        lastAt = at;
        lastLaps = laps;
      }
      adds.push({ device, points });
    }
    this.lastId = lastId;
    let inserted = false;
    let added = 0;
    for (const { device, points } of adds) {
      added += points.at.length;
      if (device) {
        addPoints(device, points);
        continue;
      }
      const fresh = loadedDevice(points);
      addPoints(fresh, points);
      this.devices.push(fresh);
      inserted = true;
    }
    if (inserted) this.devices.sort((a, b) => compareIds(a.deviceId, b.deviceId));
    return added;
  }
}

function cursorOf(reply: ChartColumns): number {
  const id = reply?.lastId;
  return typeof id === 'number' && Number.isFinite(id) && id > 0 ? Math.trunc(id) : 0;
}

function firstDateKeyOf(reply: ChartColumns): string | null {
  const key = reply?.firstDateKey;
  return typeof key === 'string' ? key : null;
}

// ---- the series the chart shows ----------------------------------------------------------------

/**
 * One device's points as the chart reads them: points `start` to `end` (exclusive) of the arrays,
 * which belong to `source` and are shared with it, never copied.
 */
export interface MappedSeries {
  deviceId: string;
  name: string;
  color: string;
  /** The loaded columns the points are read from; the same object while ticks only add points. */
  source: PointColumns;
  start: number;
  end: number;
  capturedAtMs: Float64Array;
  dayIndex: Int32Array;
  laps: Float64Array;
}

function view(device: LoadedDevice, source: PointColumns, start = 0, end = source.length): MappedSeries {
  return {
    deviceId: device.deviceId,
    name: device.name,
    color: device.color,
    source,
    start,
    end,
    capturedAtMs: source.capturedAtMs,
    dayIndex: source.dayIndex,
    laps: source.laps,
  };
}

/** The series as the chart keeps them: zero laps only when asked for, series without points dropped. */
export function mapLoaded(chart: LoadedChart | null, includeZeros: boolean): MappedSeries[] {
  if (!chart) return [];
  const out: MappedSeries[] = [];
  for (const d of chart.devices) {
    const source = includeZeros ? d.all : d.positive;
    if (source.length > 0) out.push(view(d, source));
  }
  return out;
}

// ---- calendar metadata -----------------------------------------------------------------------

/** Local midnight of a "yyyy-MM-dd" day key, or null. */
export function dayKeyStart(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const y = Number(m[1]);
  const mo = Number(m[2]) - 1;
  const d = Number(m[3]);
  const day = new Date(2000, mo, d);
  day.setFullYear(y, mo, d);
  if (day.getFullYear() !== y || day.getMonth() !== mo || day.getDate() !== d) return null;
  return day;
}

/** The local "yyyy-MM-dd" of an instant. */
export function localDateKey(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(ms) || Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export interface SeriesMeta {
  /** An instant inside the store's day 0. */
  dayZeroMs: number;
  maxDayIndex: number;
}

/**
 * Day 0 and the last day for the calendar. Day 0 is the store's own, so the calendar names the
 * days the chart filters on whichever devices were loaded; without one the earliest point's day
 * stands in. The last day is that of the shown points, else of every loaded point. Null when
 * nothing is loaded.
 */
export function chartMeta(chart: LoadedChart | null, mapped: readonly MappedSeries[]): SeriesMeta | null {
  if (!chart || chart.devices.length === 0) return null;
  let maxIdx = 0;
  for (const s of mapped.length > 0 ? mapped.map((m) => m.source) : chart.devices.map((d) => d.all)) {
    if (s.maxDay > maxIdx) maxIdx = s.maxDay;
  }
  const day0 = chart.firstDateKey === null ? null : dayKeyStart(chart.firstDateKey);
  if (day0) return { dayZeroMs: day0.getTime(), maxDayIndex: maxIdx };
  let minTs = Infinity;
  for (const d of chart.devices) {
    for (let i = 0; i < d.all.length; i++) if (d.all.capturedAtMs[i] < minTs) minTs = d.all.capturedAtMs[i];
  }
  return { dayZeroMs: minTs, maxDayIndex: maxIdx };
}

// ---- range and derived values ----------------------------------------------------------------

/** The first index from `lo` whose day is at least `day`, in points ordered by day. */
function firstAtLeast(days: Int32Array, lo: number, hi: number, day: number): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (days[mid] < day) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Every series with only its points of the days `from` to `to` (either order); series stay when emptied. */
export function seriesInRange(series: readonly MappedSeries[], from: number, to: number): MappedSeries[] {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  return series.map((s) => {
    if (s.source.dayOrdered) {
      const a = firstAtLeast(s.dayIndex, s.start, s.end, lo);
      const b = firstAtLeast(s.dayIndex, a, s.end, hi + 1);
      return a === s.start && b === s.end ? s : { ...s, start: a, end: b };
    }
    // Out of day order (never from the store): the points of the range, copied.
    const kept = new PointColumns();
    for (let i = s.start; i < s.end; i++) {
      if (s.dayIndex[i] >= lo && s.dayIndex[i] <= hi) kept.push(s.capturedAtMs[i], s.dayIndex[i], s.laps[i]);
    }
    if (kept.length === s.end - s.start) return s;
    return {
      ...s,
      source: kept,
      start: 0,
      end: kept.length,
      capturedAtMs: kept.capturedAtMs,
      dayIndex: kept.dayIndex,
      laps: kept.laps,
    };
  });
}

export function pointCount(series: readonly MappedSeries[]): number {
  let n = 0;
  for (const s of series) n += s.end - s.start;
  return n;
}

/** The top of the y axis: at least 80, else the largest laps with 8 % headroom, rounded up. */
export function yAxisMax(series: readonly MappedSeries[]): number {
  if (series.length === 0) return LOWEST_Y_MAX;
  let largest = 0;
  let any = false;
  for (const s of series) {
    for (let i = s.start; i < s.end; i++) {
      const laps = s.laps[i];
      if (Number.isFinite(laps) && (!any || laps > largest)) {
        largest = laps;
        any = true;
      }
    }
  }
  // x * 108 / 100 rather than x * 1.08: 100 laps must give 108, not 108.00000000000001 rounded up.
  const top = Math.max(LOWEST_Y_MAX, Math.ceil((largest * 108) / 100));
  return Number.isFinite(top) && top > 0 ? top : LOWEST_Y_MAX;
}

export interface LapStatistics {
  count: number;
  avg: number | null;
  max: number | null;
  min: number | null;
  std: number | null;
}

export function lapStatistics(values: ArrayLike<number>): LapStatistics {
  return seriesStatistics([{ laps: values, start: 0, end: values.length }]);
}

/** The statistics of the laps of points `start` to `end` of every series given. */
export function seriesStatistics(
  series: readonly { laps: ArrayLike<number>; start: number; end: number }[],
): LapStatistics {
  let n = 0;
  let sum = 0;
  let max = -Infinity;
  let min = Infinity;
  for (const { laps, start, end } of series) {
    for (let i = start; i < end; i++) {
      const v = laps[i];
      sum += v;
      if (v > max) max = v;
      if (v < min) min = v;
    }
    n += end - start;
  }
  if (n === 0) return { count: 0, avg: null, max: null, min: null, std: null };
  const avg = sum / n;
  let sq = 0;
  for (const { laps, start, end } of series) {
    for (let i = start; i < end; i++) sq += (laps[i] - avg) * (laps[i] - avg);
  }
  const std = n >= 2 ? Math.sqrt(sq / (n - 1)) : 0;
  return { count: n, avg, max, min, std };
}

/** The zoom window snapped to whole hours, or null when it already is one. */
export function snapZoomWindow(start: number, end: number): { start: number; end: number } | null {
  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  const clamp = (v: number) => Math.min(Math.max(v, 0), 24);
  let a = clamp(Math.floor(start + 0.5));
  let b = clamp(Math.floor(end + 0.5));
  if (b <= a) {
    if (a === 24) [a, b] = [23, 24];
    else if (b <= 0) [a, b] = [0, 1];
    else b = a + 1;
  }
  if (Math.abs(a - start) < ZOOM_SNAP_TOLERANCE && Math.abs(b - end) < ZOOM_SNAP_TOLERANCE) return null;
  return { start: a, end: b };
}

// ---- tooltip ---------------------------------------------------------------------------------

const HTML_ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** Text for an HTML string: the chart's tooltip is markup, the values in it never are. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}
