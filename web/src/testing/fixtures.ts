import type { DeviceRow, DeviceSnapshot } from '../native/records';

/** A live-mode row with every field set; override what a case needs. */
export function deviceRow(id: string, fields: Partial<DeviceRow> = {}): DeviceRow {
  return {
    id,
    name: id,
    incremental: 0,
    todayCount: 0,
    speed: 0,
    updatedAt: null,
    synced: false,
    initReady: false,
    rssi: null,
    collect: true,
    live: false,
    broadcastDateYyyymmdd: null,
    ...fields,
  };
}

/** A `velmori-device` payload; the date defaults to none (which counts as today). */
export function snapshot(id: string, fields: Partial<DeviceSnapshot> = {}): DeviceSnapshot {
  return {
    id,
    name: id,
    incremental: 0,
    todayCount: 0,
    broadcastDateYyyymmdd: 0,
    updatedAt: '2025-03-07 09:05:00',
    synced: false,
    initReady: false,
    rssi: -60,
    ...fields,
  };
}
