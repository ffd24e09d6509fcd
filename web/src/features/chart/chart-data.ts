// Pure helpers of the hourly laps chart: colours, mapping a store reply, hours of day, the y axis,
// statistics and the zoom snap. Nothing here touches ECharts or the page.
import type { ChartSeries } from '../../native/records';

export const MS_PER_HOUR = 3_600_000;
export const LOWEST_Y_MAX = 80;
export const ZOOM_SNAP_TOLERANCE = 0.001;

export interface MappedPoint {
  capturedAtMs: number;
  dateKey: string;
  dayIndex: number;
  laps: number;
  /** Local wall-clock hour of day, 0 to just below 24. */
  hour: number;
}

export interface MappedSeries {
  deviceId: string;
  name: string;
  color: string;
  samples: MappedPoint[];
}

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

// ---- mapping a reply -------------------------------------------------------------------------

/** The range a Date can hold, 100,000,000 days either side of 1970. */
const MAX_DATE_MS = 8.64e15;

function isValidInstant(ms: unknown): ms is number {
  return typeof ms === 'number' && Number.isFinite(ms) && Math.abs(ms) <= MAX_DATE_MS;
}

/** The series as the chart keeps them: valid points only, zero laps only when asked for, empty series dropped. */
export function mapReply(reply: readonly ChartSeries[], includeZeros: boolean): MappedSeries[] {
  const out: MappedSeries[] = [];
  const hours = new HourOfDayCache();
  for (const s of reply) {
    if (!s || !Array.isArray(s.samples)) continue;
    const samples: MappedPoint[] = [];
    for (const p of s.samples) {
      if (!p) continue;
      const { capturedAtMs, laps } = p;
      const dayIndex = Math.trunc(p.dayIndex);
      if (!isValidInstant(capturedAtMs) || typeof laps !== 'number' || !Number.isFinite(laps)) continue;
      if (typeof p.dayIndex !== 'number' || !Number.isFinite(dayIndex)) continue;
      if (!includeZeros && !(laps > 0)) continue;
      samples.push({
        capturedAtMs,
        dateKey: typeof p.dateKey === 'string' ? p.dateKey : '',
        dayIndex,
        laps,
        hour: hours.of(capturedAtMs),
      });
    }
    if (samples.length > 0) {
      out.push({ deviceId: String(s.deviceId), name: String(s.name), color: seriesColorForId(String(s.deviceId)), samples });
    }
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

export interface SeriesMeta {
  /** An instant inside the store's day 0. */
  dayZeroMs: number;
  maxDayIndex: number;
}

interface MetaPoint {
  capturedAtMs: number;
  dateKey: unknown;
  dayIndex: number;
}

/**
 * Day 0 and the last day of loaded points. Day 0 is the store's own: a point's date key minus its
 * day index (the point with the smallest index, which the demo store never clamps), so the
 * calendar names the days the chart filters on whichever devices or points were loaded. Without
 * a usable date key the earliest point's day stands in. Null when no point has a valid time.
 */
export function seriesMeta(series: readonly { samples: readonly MetaPoint[] }[]): SeriesMeta | null {
  let minTs = Infinity;
  let maxIdx = 0;
  let keyPoint: MetaPoint | null = null;
  for (const s of series) {
    if (!s || !Array.isArray(s.samples)) continue;
    for (const p of s.samples) {
      if (!p || !isValidInstant(p.capturedAtMs)) continue;
      if (p.capturedAtMs < minTs) minTs = p.capturedAtMs;
      const idx = typeof p.dayIndex === 'number' && Number.isFinite(p.dayIndex) ? Math.trunc(p.dayIndex) : null;
      if (idx !== null && idx > maxIdx) maxIdx = idx;
      if (idx !== null && idx >= 0 && typeof p.dateKey === 'string' && (!keyPoint || idx < Math.trunc(keyPoint.dayIndex))) {
        if (dayKeyStart(p.dateKey)) keyPoint = p;
      }
    }
  }
  if (minTs === Infinity) return null;
  let dayZeroMs = minTs;
  if (keyPoint) {
    const day = dayKeyStart(keyPoint.dateKey as string)!;
    // Calendar days, not 24-hour steps: a clock change in between moves nothing.
    day.setDate(day.getDate() - Math.trunc(keyPoint.dayIndex));
    dayZeroMs = day.getTime();
  }
  return { dayZeroMs, maxDayIndex: Math.max(0, maxIdx) };
}

// ---- range and derived values ----------------------------------------------------------------

// Whether a series' points run in day order (the store sends each device's samples by time).
const dayOrdered = new WeakMap<readonly MappedPoint[], boolean>();

function isDayOrdered(samples: readonly MappedPoint[]): boolean {
  let known = dayOrdered.get(samples);
  if (known === undefined) {
    known = true;
    for (let i = 1; i < samples.length && known; i++) known = samples[i - 1].dayIndex <= samples[i].dayIndex;
    dayOrdered.set(samples, known);
  }
  return known;
}

/** The first index whose day is at least `day`, in points ordered by day. */
function firstAtLeast(samples: readonly MappedPoint[], day: number): number {
  let lo = 0;
  let hi = samples.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (samples[mid].dayIndex < day) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Every series with only its points of the days `from` to `to` (either order); series stay when emptied. */
export function seriesInRange(series: readonly MappedSeries[], from: number, to: number): MappedSeries[] {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  return series.map((s) => {
    const samples = s.samples;
    let kept: MappedPoint[];
    if (isDayOrdered(samples)) {
      const a = firstAtLeast(samples, lo);
      const b = firstAtLeast(samples, hi + 1);
      if (a === 0 && b === samples.length) return s;
      kept = samples.slice(a, b);
    } else {
      kept = samples.filter((p) => p.dayIndex >= lo && p.dayIndex <= hi);
      if (kept.length === samples.length) return s;
    }
    return { ...s, samples: kept };
  });
}

export function pointCount(series: readonly MappedSeries[]): number {
  let n = 0;
  for (const s of series) n += s.samples.length;
  return n;
}

/** The top of the y axis: at least 80, else the largest laps with 8 % headroom, rounded up. */
export function yAxisMax(series: readonly MappedSeries[]): number {
  if (series.length === 0) return LOWEST_Y_MAX;
  let largest = 0;
  let any = false;
  for (const s of series) {
    for (const p of s.samples) {
      if (Number.isFinite(p.laps) && (!any || p.laps > largest)) {
        largest = p.laps;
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

export function lapStatistics(values: readonly number[]): LapStatistics {
  const n = values.length;
  if (n === 0) return { count: 0, avg: null, max: null, min: null, std: null };
  let sum = 0;
  let max = -Infinity;
  let min = Infinity;
  for (const v of values) {
    sum += v;
    if (v > max) max = v;
    if (v < min) min = v;
  }
  const avg = sum / n;
  let sq = 0;
  for (const v of values) sq += (v - avg) * (v - avg);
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
