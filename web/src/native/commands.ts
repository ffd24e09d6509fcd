// One typed function per native command. Components call these, never `invoke` with a raw name.
// Every function rejects with the command's error text (a string), or with an Error outside the
// application window.
import { invoke } from './bridge';
import type {
  ChartBytesHead,
  ChartColumns,
  ChartSeries,
  ConnectionMetricsReport,
  DemoDatasetResult,
  DemoDeviceTableRow,
  DeviceSampleRow,
  DeviceTableRow,
  ExportDevicesArgs,
  RemoteUpdateConfig,
  SampleDevice,
  SaveChartPngArgs,
  ShopProductDetail,
} from './records';

type NoArgs = Record<string, never>;

/**
 * Each command's argument record and reply, as the native dispatcher routes them. The commands and
 * their argument kinds are listed in src/command/commands.json, which tests compare with this
 * interface, COMMAND_NAMES, the functions below, the fake bridge and the native route table.
 */
export interface NativeCommands {
  // Application log
  get_log_enabled: { args: NoArgs; result: boolean };
  set_log_enabled: { args: { enabled: boolean }; result: null };
  open_log_dir: { args: NoArgs; result: null };
  clear_log_files: { args: NoArgs; result: number };
  // Sample store
  append_device_samples: { args: { samples: DeviceSampleRow[] }; result: null };
  get_device_table_rows: { args: NoArgs; result: DeviceTableRow[] };
  list_hidden_device_ids: { args: NoArgs; result: string[] };
  hide_device_from_list: { args: { deviceId: string }; result: null };
  unhide_device_from_list: { args: { deviceId: string }; result: null };
  demo_ensure_dataset: { args: NoArgs; result: DemoDatasetResult };
  demo_get_device_table_rows: { args: NoArgs; result: DemoDeviceTableRow[] };
  list_sample_devices: { args: NoArgs; result: SampleDevice[] };
  demo_list_sample_devices: { args: NoArgs; result: SampleDevice[] };
  get_live_chart_series: { args: { deviceIds: string[] | null }; result: ChartSeries[] };
  demo_get_chart_series: { args: { deviceIds: string[] | null }; result: ChartSeries[] };
  get_live_chart_columns: { args: { deviceIds: string[] | null; afterId: number | null }; result: ChartColumns };
  demo_get_chart_columns: { args: { deviceIds: string[] | null; afterId: number | null }; result: ChartColumns };
  get_live_chart_bytes: { args: { deviceIds: string[] | null }; result: ChartBytesHead };
  demo_get_chart_bytes: { args: { deviceIds: string[] | null }; result: ChartBytesHead };
  save_chart_png_save_as: { args: { args: SaveChartPngArgs }; result: string | null };
  export_devices_save_as: { args: { args: ExportDevicesArgs }; result: string | null };
  demo_export_devices_save_as: { args: { args: ExportDevicesArgs }; result: string | null };
  clear_all_devices: { args: NoArgs; result: number };
  demo_clear_all_devices: { args: NoArgs; result: number };
  factory_reset_application: { args: NoArgs; result: null };
  // Device link
  ble_check_adapter: { args: NoArgs; result: null };
  ble_start_scan: { args: NoArgs; result: null };
  ble_stop_scan: { args: NoArgs; result: null };
  ble_is_device_connected: { args: { deviceId: string }; result: boolean };
  ble_flash_device_led: { args: { deviceId: string }; result: string };
  ble_set_device_name: { args: { deviceId: string; name: string }; result: null };
  ble_sync_device_time: { args: { deviceId: string }; result: string };
  ble_get_connection_metrics: { args: NoArgs; result: ConnectionMetricsReport };
  // Update and shop
  fetch_remote_update_config: { args: NoArgs; result: RemoteUpdateConfig };
  download_update_installer: { args: { url: string }; result: string };
  launch_update_installer: { args: { path: string }; result: null };
  exit_app: { args: NoArgs; result: null };
  fetch_shop_product_detail: { args: { url?: string | null }; result: ShopProductDetail };
  open_shop_product_in_browser: { args: { url?: string | null }; result: null };
}

export type CommandName = keyof NativeCommands;
export type CommandArgs<C extends CommandName> = NativeCommands[C]['args'];
export type CommandResult<C extends CommandName> = NativeCommands[C]['result'];

export const COMMAND_NAMES = [
  'get_log_enabled',
  'set_log_enabled',
  'open_log_dir',
  'clear_log_files',
  'append_device_samples',
  'get_device_table_rows',
  'list_hidden_device_ids',
  'hide_device_from_list',
  'unhide_device_from_list',
  'demo_ensure_dataset',
  'demo_get_device_table_rows',
  'list_sample_devices',
  'demo_list_sample_devices',
  'get_live_chart_series',
  'demo_get_chart_series',
  'get_live_chart_columns',
  'demo_get_chart_columns',
  'get_live_chart_bytes',
  'demo_get_chart_bytes',
  'save_chart_png_save_as',
  'export_devices_save_as',
  'demo_export_devices_save_as',
  'clear_all_devices',
  'demo_clear_all_devices',
  'factory_reset_application',
  'ble_check_adapter',
  'ble_start_scan',
  'ble_stop_scan',
  'ble_is_device_connected',
  'ble_flash_device_led',
  'ble_set_device_name',
  'ble_sync_device_time',
  'ble_get_connection_metrics',
  'fetch_remote_update_config',
  'download_update_installer',
  'launch_update_installer',
  'exit_app',
  'fetch_shop_product_detail',
  'open_shop_product_in_browser',
] as const satisfies readonly CommandName[];

function call<C extends CommandName>(cmd: C, args?: CommandArgs<C>): Promise<CommandResult<C>> {
  return invoke<CommandResult<C>>(cmd, args);
}

// Application log
export const getLogEnabled = () => call('get_log_enabled');
export const setLogEnabled = (enabled: boolean) => call('set_log_enabled', { enabled });
export const openLogDir = () => call('open_log_dir');
export const clearLogFiles = () => call('clear_log_files');

// Sample store
export const appendDeviceSamples = (samples: DeviceSampleRow[]) => call('append_device_samples', { samples });
export const getDeviceTableRows = () => call('get_device_table_rows');
export const listHiddenDeviceIds = () => call('list_hidden_device_ids');
export const hideDeviceFromList = (deviceId: string) => call('hide_device_from_list', { deviceId });
export const unhideDeviceFromList = (deviceId: string) => call('unhide_device_from_list', { deviceId });
export const demoEnsureDataset = () => call('demo_ensure_dataset');
export const demoGetDeviceTableRows = () => call('demo_get_device_table_rows');
export const listSampleDevices = () => call('list_sample_devices');
export const demoListSampleDevices = () => call('demo_list_sample_devices');
/** `deviceIds` null: every device. */
export const getLiveChartSeries = (deviceIds: string[] | null) => call('get_live_chart_series', { deviceIds });
export const demoGetChartSeries = (deviceIds: string[] | null) => call('demo_get_chart_series', { deviceIds });
/** `afterId` null: every stored sample; otherwise only those stored after that sample id. */
export const getLiveChartColumns = (deviceIds: string[] | null, afterId: number | null) =>
  call('get_live_chart_columns', { deviceIds, afterId });
export const demoGetChartColumns = (deviceIds: string[] | null, afterId: number | null) =>
  call('demo_get_chart_columns', { deviceIds, afterId });
/** Every stored sample as the columns above, whose numbers `readChartBytes` then fetches. */
export const getLiveChartBytes = (deviceIds: string[] | null) => call('get_live_chart_bytes', { deviceIds });
export const demoGetChartBytes = (deviceIds: string[] | null) => call('demo_get_chart_bytes', { deviceIds });
/** Resolves with the saved path, or null when the user cancelled the save dialog. */
export const saveChartPngSaveAs = (args: SaveChartPngArgs) => call('save_chart_png_save_as', { args });
export const exportDevicesSaveAs = (args: ExportDevicesArgs) => call('export_devices_save_as', { args });
export const demoExportDevicesSaveAs = (args: ExportDevicesArgs) => call('demo_export_devices_save_as', { args });
export const clearAllDevices = () => call('clear_all_devices');
export const demoClearAllDevices = () => call('demo_clear_all_devices');
export const factoryResetApplication = () => call('factory_reset_application');

// Device link
export const bleCheckAdapter = () => call('ble_check_adapter');
export const bleStartScan = () => call('ble_start_scan');
export const bleStopScan = () => call('ble_stop_scan');
export const bleIsDeviceConnected = (deviceId: string) => call('ble_is_device_connected', { deviceId });
export const bleFlashDeviceLed = (deviceId: string) => call('ble_flash_device_led', { deviceId });
export const bleSetDeviceName = (deviceId: string, name: string) => call('ble_set_device_name', { deviceId, name });
export const bleSyncDeviceTime = (deviceId: string) => call('ble_sync_device_time', { deviceId });
export const bleGetConnectionMetrics = () => call('ble_get_connection_metrics');

// Update and shop
export const fetchRemoteUpdateConfig = () => call('fetch_remote_update_config');
export const downloadUpdateInstaller = (url: string) => call('download_update_installer', { url });
export const launchUpdateInstaller = (path: string) => call('launch_update_installer', { path });
export const exitApp = () => call('exit_app');
export const fetchShopProductDetail = (url?: string | null) =>
  call('fetch_shop_product_detail', url === undefined ? {} : { url });
export const openShopProductInBrowser = (url?: string | null) =>
  call('open_shop_product_in_browser', url === undefined ? {} : { url });
