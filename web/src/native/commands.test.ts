import { describe, expect, it } from 'vitest';
import { nameDifferences, pageCommands } from '../testing/command-list';
import { FakeBridge } from '../testing/fake-bridge';
import * as native from './commands';

// tsc refuses these two lines, naming the command, while a name is in only one of NativeCommands
// and COMMAND_NAMES.
type ListedName = (typeof native.COMMAND_NAMES)[number];
type OnlyIn<A, B> = [Exclude<A, B>] extends [never] ? true : Exclude<A, B>;
const typedButNotInNames: OnlyIn<native.CommandName, ListedName> = true;
const inNamesButNotTyped: OnlyIn<ListedName, native.CommandName> = true;

const exportArgs = { filter: { kind: 'all' as const }, deviceIds: null, mergeByHour: false };

// Each typed function sends its command's name with the argument record the dispatcher reads.
const CASES: [string, () => Promise<unknown>, string, unknown][] = [
  ['getLogEnabled', () => native.getLogEnabled(), 'get_log_enabled', undefined],
  ['setLogEnabled', () => native.setLogEnabled(false), 'set_log_enabled', { enabled: false }],
  ['openLogDir', () => native.openLogDir(), 'open_log_dir', undefined],
  ['clearLogFiles', () => native.clearLogFiles(), 'clear_log_files', undefined],
  ['appendDeviceSamples', () => native.appendDeviceSamples([]), 'append_device_samples', { samples: [] }],
  ['getDeviceTableRows', () => native.getDeviceTableRows(), 'get_device_table_rows', undefined],
  ['listHiddenDeviceIds', () => native.listHiddenDeviceIds(), 'list_hidden_device_ids', undefined],
  ['hideDeviceFromList', () => native.hideDeviceFromList('a'), 'hide_device_from_list', { deviceId: 'a' }],
  ['unhideDeviceFromList', () => native.unhideDeviceFromList('a'), 'unhide_device_from_list', { deviceId: 'a' }],
  ['demoEnsureDataset', () => native.demoEnsureDataset(), 'demo_ensure_dataset', undefined],
  ['demoGetDeviceTableRows', () => native.demoGetDeviceTableRows(), 'demo_get_device_table_rows', undefined],
  ['listSampleDevices', () => native.listSampleDevices(), 'list_sample_devices', undefined],
  ['demoListSampleDevices', () => native.demoListSampleDevices(), 'demo_list_sample_devices', undefined],
  ['getLiveChartSeries', () => native.getLiveChartSeries(['a']), 'get_live_chart_series', { deviceIds: ['a'] }],
  ['demoGetChartSeries', () => native.demoGetChartSeries(null), 'demo_get_chart_series', { deviceIds: null }],
  [
    'getLiveChartColumns',
    () => native.getLiveChartColumns(['a'], 41),
    'get_live_chart_columns',
    { deviceIds: ['a'], afterId: 41 },
  ],
  [
    'demoGetChartColumns',
    () => native.demoGetChartColumns(null, null),
    'demo_get_chart_columns',
    { deviceIds: null, afterId: null },
  ],
  ['getLiveChartBytes', () => native.getLiveChartBytes(['a']), 'get_live_chart_bytes', { deviceIds: ['a'] }],
  ['demoGetChartBytes', () => native.demoGetChartBytes(null), 'demo_get_chart_bytes', { deviceIds: null }],
  [
    'saveChartPngSaveAs',
    () => native.saveChartPngSaveAs({ pngBase64: 'iVBORw==', defaultFileName: 'c.png' }),
    'save_chart_png_save_as',
    { args: { pngBase64: 'iVBORw==', defaultFileName: 'c.png' } },
  ],
  ['exportDevicesSaveAs', () => native.exportDevicesSaveAs(exportArgs), 'export_devices_save_as', { args: exportArgs }],
  [
    'demoExportDevicesSaveAs',
    () => native.demoExportDevicesSaveAs(exportArgs),
    'demo_export_devices_save_as',
    { args: exportArgs },
  ],
  ['clearAllDevices', () => native.clearAllDevices(), 'clear_all_devices', undefined],
  ['demoClearAllDevices', () => native.demoClearAllDevices(), 'demo_clear_all_devices', undefined],
  ['factoryResetApplication', () => native.factoryResetApplication(), 'factory_reset_application', undefined],
  ['bleCheckAdapter', () => native.bleCheckAdapter(), 'ble_check_adapter', undefined],
  ['bleStartScan', () => native.bleStartScan(), 'ble_start_scan', undefined],
  ['bleStopScan', () => native.bleStopScan(), 'ble_stop_scan', undefined],
  ['bleIsDeviceConnected', () => native.bleIsDeviceConnected('a'), 'ble_is_device_connected', { deviceId: 'a' }],
  ['bleFlashDeviceLed', () => native.bleFlashDeviceLed('a'), 'ble_flash_device_led', { deviceId: 'a' }],
  ['bleSetDeviceName', () => native.bleSetDeviceName('a', 'N'), 'ble_set_device_name', { deviceId: 'a', name: 'N' }],
  ['bleSyncDeviceTime', () => native.bleSyncDeviceTime('a'), 'ble_sync_device_time', { deviceId: 'a' }],
  ['bleGetConnectionMetrics', () => native.bleGetConnectionMetrics(), 'ble_get_connection_metrics', undefined],
  ['fetchRemoteUpdateConfig', () => native.fetchRemoteUpdateConfig(), 'fetch_remote_update_config', undefined],
  [
    'downloadUpdateInstaller',
    () => native.downloadUpdateInstaller('https://h/x.zip'),
    'download_update_installer',
    { url: 'https://h/x.zip' },
  ],
  ['launchUpdateInstaller', () => native.launchUpdateInstaller('/p'), 'launch_update_installer', { path: '/p' }],
  ['exitApp', () => native.exitApp(), 'exit_app', undefined],
  ['fetchShopProductDetail', () => native.fetchShopProductDetail(), 'fetch_shop_product_detail', {}],
  [
    'openShopProductInBrowser',
    () => native.openShopProductInBrowser(null),
    'open_shop_product_in_browser',
    { url: null },
  ],
];

describe('the typed commands', () => {
  it('are the commands listed for the page: in COMMAND_NAMES, and one tested function each', () => {
    const listed = pageCommands();
    expect([typedButNotInNames, inNamesButNotTyped]).toEqual([true, true]);
    expect(nameDifferences(listed, native.COMMAND_NAMES, 'COMMAND_NAMES')).toEqual([]);
    expect(
      nameDifferences(
        listed,
        CASES.map(([, , cmd]) => cmd),
        'the functions of commands.ts',
      ),
    ).toEqual([]);
    const functions = Object.entries(native)
      .filter(([, v]) => typeof v === 'function')
      .map(([name]) => name);
    expect(functions.filter((f) => !CASES.some(([name]) => name === f))).toEqual([]);
    expect(CASES.map(([name]) => name).filter((name) => !functions.includes(name))).toEqual([]);
  });

  // The keys sent are listed ones, and the fake's checks (the listed kinds) pass; the command itself
  // may still refuse, as some do without a device or an adapter.
  it.each(CASES)('%s sends %s', async (_, run, cmd, args) => {
    const fake = new FakeBridge().install();
    const refusal = await run().then(
      () => '',
      (e: unknown) => String(e),
    );
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(refusal).not.toMatch(/^invalid args/);
    const listedKeys = Object.keys(pageCommands().get(cmd)?.args ?? {});
    expect(Object.keys(args ?? {}).filter((key) => !listedKeys.includes(key))).toEqual([]);
  });
});
