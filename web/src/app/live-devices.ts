// The live device rows and the maps the sampling tick works on. Everything changes synchronously
// here, so two events that arrive between two renders both count; what the page draws is a copy
// published at most once per animation frame and at most every PUBLISH_INTERVAL_MS: a hundred
// counters send a thousand advertisements a second, and redrawing the table for each would keep
// the page's thread busy with nothing a user can read.
import { OffScheduleTicks } from '../features/collection/off-schedule-ticks';
import { appendDeviceSamples, clampInterval, computeSampleRows, localTimeText } from '../features/collection/sampling';
import type { SampleSender } from '../features/collection/sample-sender';
import type { DeviceNamePayload, DeviceRow, DeviceSnapshot, DeviceTableRow } from '../native/records';
import { rowFromStored } from './row-mapping';

export interface LiveDevicesOptions {
  sender: SampleSender;
  /** Read at every tick: the current interval in minutes. */
  intervalMin: () => number;
  /** Read at every tick: no samples are taken in demo mode. */
  isDemo: () => boolean;
  /** Tells the store that a device is no longer hidden (not awaited; failures ignored). */
  unhide: (id: string) => void;
  /** Runs `flush` before the next frame is drawn. */
  schedule?: (flush: () => void) => void;
  now?: () => Date;
}

/** Shortest time between two publications of the rows for drawing. */
export const PUBLISH_INTERVAL_MS = 200;

function nextFrame(flush: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => flush());
  else setTimeout(flush, 16);
}

export class LiveDevices {
  rows: DeviceRow[] = [];
  advertCache = new Map<string, DeviceSnapshot>();
  lastLapsById = new Map<string, number>();
  /** When each device last had a sample in this run (epoch ms), for the speed of off-schedule ticks. */
  lastSampleAtById = new Map<string, number>();
  rowIdSet = new Set<string>();
  hiddenIds = new Set<string>();

  private published: DeviceRow[] = [];
  private flushPending = false;
  private lastPublishAt = -Infinity;
  private readonly listeners = new Set<() => void>();
  private readonly schedule: (flush: () => void) => void;
  private readonly now: () => Date;
  private readonly offSchedule: OffScheduleTicks;

  constructor(private readonly options: LiveDevicesOptions) {
    this.schedule = options.schedule ?? nextFrame;
    this.now = options.now ?? (() => new Date());
    this.offSchedule = new OffScheduleTicks({ tick: this.newDevicesTick, now: () => this.now().getTime() });
  }

  // ---- drawing ------------------------------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The rows as last published for drawing. */
  getSnapshot = (): DeviceRow[] => this.published;

  /** Publishes the current rows now instead of at the next frame. */
  flush = (): void => {
    this.flushPending = false;
    if (this.published === this.rows) return;
    this.lastPublishAt = this.now().getTime();
    this.published = this.rows;
    for (const l of [...this.listeners]) l();
  };

  private setRows(rows: DeviceRow[]): void {
    this.rows = rows;
    if (this.flushPending) return;
    this.flushPending = true;
    const wait = this.lastPublishAt + PUBLISH_INTERVAL_MS - this.now().getTime();
    if (wait > 0) setTimeout(() => this.schedule(this.flush), wait);
    else this.schedule(this.flush);
  }

  private updateRow(id: string, change: (row: DeviceRow) => DeviceRow): void {
    const index = this.rows.findIndex((r) => r.id === id);
    if (index < 0) return;
    const next = change(this.rows[index]);
    if (next === this.rows[index]) return;
    const rows = this.rows.slice();
    rows[index] = next;
    this.setRows(rows);
  }

  // ---- loads and user actions ---------------------------------------------------------------

  /** Replaces the rows with the store's rows and the hidden set with the store's list. */
  loadStored(rows: readonly DeviceTableRow[], hiddenIds: readonly string[]): void {
    this.hiddenIds = new Set(hiddenIds);
    this.setRows(rows.map(rowFromStored));
  }

  setCollect(id: string, value: boolean): void {
    this.updateRow(id, (r) => (r.collect === value ? r : { ...r, collect: value }));
  }

  /** Takes the device out of the list until it advertises again during a run. */
  hide(id: string): void {
    this.hiddenIds.add(id);
    this.advertCache.delete(id);
    this.rowIdSet.delete(id);
    this.lastLapsById.delete(id);
    this.lastSampleAtById.delete(id);
    if (this.rows.some((r) => r.id === id)) this.setRows(this.rows.filter((r) => r.id !== id));
  }

  /** After the live samples were deleted. */
  clear(): void {
    this.hiddenIds.clear();
    this.setRows([]);
  }

  // ---- collection runs ----------------------------------------------------------------------

  startRun(): void {
    this.advertCache.clear();
    this.lastLapsById.clear();
    this.lastSampleAtById.clear();
    this.rowIdSet.clear();
    this.offSchedule.reset();
    this.setRows(this.rows.map((r) => ({ ...r, live: false, rssi: null, initReady: false })));
  }

  endRun(): void {
    this.advertCache.clear();
    this.offSchedule.reset();
  }

  /** A `velmori-device` event. */
  onDevice = (snapshot: DeviceSnapshot): void => {
    const { id } = snapshot;
    if (this.hiddenIds.delete(id)) this.options.unhide(id);
    this.advertCache.set(id, snapshot);
    if (this.rowIdSet.has(id)) {
      this.updateRow(id, (r) => ({
        ...r,
        live: true,
        name: snapshot.name,
        initReady: snapshot.initReady || r.initReady,
        rssi: snapshot.rssi ?? r.rssi,
      }));
    } else {
      this.offSchedule.request();
    }
  };

  /** A `device-name-updated` event. */
  onNameUpdated = ({ deviceId, name }: DeviceNamePayload): void => {
    const cached = this.advertCache.get(deviceId);
    if (cached) this.advertCache.set(deviceId, { ...cached, name });
    this.updateRow(deviceId, (r) => (r.name === name ? r : { ...r, name }));
  };

  /** A `device-init-ready` event; an empty name keeps the known one. */
  onInitReady = ({ deviceId, name }: DeviceNamePayload): void => {
    const cached = this.advertCache.get(deviceId);
    if (cached) this.advertCache.set(deviceId, { ...cached, initReady: true, ...(name ? { name } : {}) });
    this.updateRow(deviceId, (r) => ({ ...r, initReady: true, ...(name ? { name } : {}) }));
  };

  /** The off-schedule tick, when a device first seen since the last tick is still without a row. */
  private newDevicesTick = (): boolean => {
    if (this.options.isDemo()) return false;
    for (const id of this.advertCache.keys()) {
      if (!this.rowIdSet.has(id)) {
        this.tick();
        return true;
      }
    }
    return false;
  };

  /** One sampling tick: the next rows, then their samples to the store (not awaited). */
  tick = (): void => {
    if (this.options.isDemo()) return;
    const interval = clampInterval(this.options.intervalMin());
    const at = this.now();
    const nowMs = at.getTime();
    const next = computeSampleRows(this.rows, this.advertCache, this.lastLapsById, interval, localTimeText(at), {
      nowMs,
      lastSampleAtById: this.lastSampleAtById,
    });
    const rows = next.rows.filter((r) => !this.hiddenIds.has(r.id));
    this.lastLapsById = next.lastLapsById;
    this.lastSampleAtById = next.lastSampleAtById!;
    this.rowIdSet = new Set(rows.map((r) => r.id));
    this.setRows(rows);
    appendDeviceSamples(rows, this.options.sender, nowMs);
  };
}
