// Records exchanged with the native side, as JSON. Field order follows the native replies.

/** Reply row of `get_device_table_rows`. */
export interface DeviceTableRow {
  id: string;
  name: string;
  incremental: number;
  todayCount: number;
  updatedAt: string;
  synced: boolean;
  /** null when the stored speed is not finite. */
  speed: number | null;
}

/** Reply row of `demo_get_device_table_rows`. */
export interface DemoDeviceTableRow extends DeviceTableRow {
  rssi: number;
}

export interface DemoDatasetResult {
  created: boolean;
  rows: number;
  devices: number;
}

export interface SampleDevice {
  deviceId: string;
  name: string;
}

export interface ChartPoint {
  capturedAtMs: number;
  dateKey: string;
  dayIndex: number;
  laps: number;
}

export interface ChartSeries {
  deviceId: string;
  name: string;
  samples: ChartPoint[];
}

/**
 * One device of a `ChartColumns` reply: its points as parallel arrays, in recorded time order, with
 * the values `ChartPoint` would carry (the date key follows from `firstDateKey` and the day index).
 */
export interface ChartColumnSeries {
  deviceId: string;
  name: string;
  capturedAtMs: number[] | Float64Array;
  dayIndex: number[] | Int32Array;
  laps: number[] | Float64Array;
}

/** Reply of `get_live_chart_columns` and `demo_get_chart_columns`. */
export interface ChartColumns {
  /** The greatest stored sample id when the store was read, 0 for an empty table: the next `afterId`. */
  lastId: number;
  /** "yyyy-MM-dd" of day 0, the first stored day of the whole table; null when the table is empty. */
  firstDateKey: string | null;
  /** With `afterId`: only the devices with newer samples, and only those samples. */
  series: ChartColumnSeries[];
}

/** One device of a `ChartBytesHead`: its points are the next `points` of each block. */
export interface ChartBytesSeries {
  deviceId: string;
  name: string;
  points: number;
}

/**
 * Reply of `get_live_chart_bytes` and `demo_get_chart_bytes`: a full columns reply whose numbers
 * wait at `bytesPath` (fetched once): every series' times as doubles, then their laps as doubles,
 * then their day numbers as 32-bit integers, in host byte order and series order.
 */
export interface ChartBytesHead {
  lastId: number;
  firstDateKey: string | null;
  /** All series' points together. */
  points: number;
  series: ChartBytesSeries[];
  bytesPath: string;
}

/** One stored sample, written by the page at every sampling tick; every key is required. */
export interface DeviceSampleRow {
  deviceId: string;
  incremental: number;
  todayCount: number;
  synced: boolean;
  speed: number;
  /** "yyyy-MM-dd HH:mm:ss", or "" for a row without a time. */
  recordedAt: string;
}

export interface SaveChartPngArgs {
  pngBase64: string;
  defaultFileName: string;
}

export type ExportFilter =
  { kind: 'all' } | { kind: 'single'; date: string } | { kind: 'range'; from: string; to: string };

export interface ExportDevicesArgs {
  filter: ExportFilter;
  /** null: all devices. */
  deviceIds: string[] | null;
  mergeByHour: boolean;
}

/** Payload of `velmori-device`. */
export interface DeviceSnapshot {
  id: string;
  name: string;
  incremental: number;
  todayCount: number;
  broadcastDateYyyymmdd: number;
  updatedAt: string;
  synced: boolean;
  initReady: boolean;
  rssi: number | null;
}

/** Payload of `device-name-updated` and `device-init-ready`. */
export interface DeviceNamePayload {
  deviceId: string;
  name: string;
}

/** Payload of `flash-led-started`. */
export interface DeviceIdPayload {
  deviceId: string;
}

export type BleDebugTrace =
  | 'scan_start'
  | 'scan_stop'
  | 'scan_info'
  | 'scan_error'
  | 'adapter_info'
  | 'scan_stop_req'
  | 'adapter_state'
  | 'discovered'
  | 'updated'
  | 'connected'
  | 'disconnected'
  | 'mfg_data'
  | 'service_data'
  | 'services_adv'
  | 'init_timing';

/** Payload of `ble-debug-log`. */
export interface BleDebugLogEntry {
  iso: string;
  trace: BleDebugTrace | (string & {});
  /** The peripheral id, or "—" for lines about no peripheral. */
  id: string;
  localName: string | null;
  rssi: number | null;
  detail: string | null;
}

/** Reply of `ble_get_connection_metrics`. */
export interface ConnectionMetricsReport {
  gattSampleCount: number;
  initSampleCount: number;
  avgResolveMs: number;
  avgConnectMs: number;
  avgDiscoverMs: number;
  avgSetupMs: number;
  avgGattTotalMs: number;
  p95GattTotalMs: number;
  avgInitTotalMs: number | null;
  discoverSkipRatePct: number;
}

/** Reply of `fetch_remote_update_config`. */
export interface RemoteUpdateConfig {
  version: string;
  updated: string | null;
  notes: string | null;
  notesZh: string | null;
  notesEn: string | null;
  /** The installer address chosen for this platform. */
  downloadUrl: string;
  downloadUrlWindows: string | null;
  downloadUrlMacos: string | null;
  forceUpdate: boolean;
}

/** Payload of `update-download-progress`. */
export interface UpdateDownloadProgress {
  received: number;
  total: number | null;
  /** 0 to 100, or null when the size is unknown. */
  percent: number | null;
}

/** Reply of `fetch_shop_product_detail`. */
export interface ShopProductDetail {
  name: string;
  price: string;
  shipFrom: string;
  shippingNote: string;
  images: string[];
  purchaseUrl: string;
  fromFallback: boolean;
}

/**
 * One row of the devices table, made by the page shell from stored, demo and live records and
 * rebuilt at every sampling tick. Read by the devices table and the export's fallback CSV.
 */
export interface DeviceRow {
  id: string;
  /** Display name. */
  name: string;
  /** Laps of the last interval, at least 0. */
  incremental: number;
  /** The device's laps of its day, at least 0. */
  todayCount: number;
  /** Laps per minute over the last interval, at least 0. */
  speed: number;
  /** Local time text of the tick that computed the row. */
  updatedAt: string | null;
  synced: boolean;
  /** The device's initialisation has finished. */
  initReady: boolean;
  rssi: number | null;
  /** The row's collect switch; memory only. */
  collect: boolean;
  /** An advertisement arrived in the current or last collection run (demo rows always). */
  live: boolean;
  broadcastDateYyyymmdd: number | null;
}
