import type { DemoDeviceTableRow, DeviceRow, DeviceTableRow } from '../native/records';

function count(value: unknown): number {
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function speedOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/** A row of the devices table from the newest stored sample of a device. */
export function rowFromStored(r: DeviceTableRow): DeviceRow {
  return {
    id: r.id,
    name: r.name,
    incremental: count(r.incremental),
    todayCount: count(r.todayCount),
    speed: speedOf(r.speed),
    updatedAt: typeof r.updatedAt === 'string' && r.updatedAt.trim() !== '' ? r.updatedAt : null,
    synced: Boolean(r.synced),
    initReady: false,
    rssi: null,
    collect: true,
    live: false,
    broadcastDateYyyymmdd: null,
  };
}

/** A row of the demo database: always live and initialised. */
export function rowFromDemo(r: DemoDeviceTableRow): DeviceRow {
  const rssi = r.rssi == null ? null : Math.trunc(Number(r.rssi));
  return {
    ...rowFromStored(r),
    updatedAt: r.updatedAt ?? null,
    initReady: true,
    rssi: rssi !== null && Number.isFinite(rssi) ? rssi : null,
    live: true,
  };
}

const RECORD_SEPARATOR = '\u241e';

/** Changes whenever a tick changes a row or rows come or go; a new name alone leaves it. */
export function liveChartInvalidateKey(rows: readonly DeviceRow[]): string {
  return rows.map((r) => `${r.id}:${r.updatedAt ?? ''}:${r.todayCount}:${r.incremental}`).join(RECORD_SEPARATOR);
}

/** Changes only when rows come or go: a device's first stored sample comes with its new row. */
export function liveDevicesKey(rows: readonly DeviceRow[]): string {
  return rows.map((r) => r.id).join(RECORD_SEPARATOR);
}
