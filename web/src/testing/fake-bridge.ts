// An in-memory stand-in for the shell's bridge (window.__tallymere), for Vitest and browser flows.
// It answers every native command the page knows, with the native side's argument checks and
// failure texts where the page depends on them; unknown commands are refused as the shell refuses
// them. Arguments, replies and event payloads travel through JSON, as they do in the window, so a
// NaN sent by the page arrives as null here too.
import type { TallymereBridge, Unlisten } from '../native/bridge';
import type { CommandArgs, CommandName, CommandResult } from '../native/commands';
import type { NativeEventName, NativeEvents } from '../native/events';
import type {
  ChartColumns,
  ChartSeries,
  ConnectionMetricsReport,
  DemoDeviceTableRow,
  DeviceSampleRow,
  DeviceSnapshot,
  DeviceTableRow,
  ExportDevicesArgs,
  RemoteUpdateConfig,
  SampleDevice,
  ShopProductDetail,
} from '../native/records';

export interface StoredSample extends DeviceSampleRow {
  /** Insertion order, as the store's row id. */
  seq: number;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

type Handler<C extends CommandName> = (args: CommandArgs<C>) => CommandResult<C> | Promise<CommandResult<C>>;

interface Deferred {
  promise: Promise<unknown>;
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

/** A reply held back until the test releases it. */
export interface HeldReply<C extends CommandName> {
  /** Resolves once the command has been called; gives its arguments. */
  called: Promise<CommandArgs<C>>;
  /** Lets the command run now and answers with its result. */
  release(): void;
  /** Answers with this value instead of running the command. */
  resolve(value: CommandResult<C>): void;
  reject(error: string): void;
}

type ArgKind = 'text' | 'boolean' | 'value' | 'optText' | 'optTextList' | 'optInteger';

// Required argument keys as the native dispatcher reads them.
const ARG_SPECS: Record<CommandName, Record<string, ArgKind>> = {
  get_log_enabled: {},
  set_log_enabled: { enabled: 'boolean' },
  open_log_dir: {},
  clear_log_files: {},
  append_device_samples: { samples: 'value' },
  get_device_table_rows: {},
  list_hidden_device_ids: {},
  hide_device_from_list: { deviceId: 'text' },
  unhide_device_from_list: { deviceId: 'text' },
  demo_ensure_dataset: {},
  demo_get_device_table_rows: {},
  list_sample_devices: {},
  demo_list_sample_devices: {},
  get_live_chart_series: { deviceIds: 'optTextList' },
  demo_get_chart_series: { deviceIds: 'optTextList' },
  get_live_chart_columns: { deviceIds: 'optTextList', afterId: 'optInteger' },
  demo_get_chart_columns: { deviceIds: 'optTextList', afterId: 'optInteger' },
  save_chart_png_save_as: { args: 'value' },
  export_devices_save_as: { args: 'value' },
  demo_export_devices_save_as: { args: 'value' },
  clear_all_devices: {},
  demo_clear_all_devices: {},
  factory_reset_application: {},
  ble_check_adapter: {},
  ble_start_scan: {},
  ble_stop_scan: {},
  ble_is_device_connected: { deviceId: 'text' },
  ble_flash_device_led: { deviceId: 'text' },
  ble_set_device_name: { deviceId: 'text', name: 'text' },
  ble_sync_device_time: { deviceId: 'text' },
  ble_get_connection_metrics: {},
  fetch_remote_update_config: {},
  download_update_installer: { url: 'text' },
  launch_update_installer: { path: 'text' },
  exit_app: {},
  fetch_shop_product_detail: { url: 'optText' },
  open_shop_product_in_browser: { url: 'optText' },
};

export const FAKE_TEXTS = {
  emptyDeviceId: '设备 ID 不能为空',
  notInRegistry: '设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。',
  initPending: '设备正在同步（同步日期与获取名称），请稍候再操作。',
  noAdapterYet: '尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。',
  noAdapter: '未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。',
  exportEmpty:
    '导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间隔一致）；所选日期必须与库中记录的日期匹配。',
  demoExportEmpty: '演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。',
  syncOk: '校准时间成功（保持连接）',
} as const;

const DEMO_DEVICE_COUNT = 10;

function describe(v: unknown): string {
  if (v === null || v === undefined) return 'unit value';
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
  if (Array.isArray(v)) return 'sequence';
  return 'map';
}

function jsonCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function localText(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(
    d.getMinutes(),
  )}:${pad2(d.getSeconds())}`;
}

function parseLocal(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

function demoRssi(id: string): number {
  let h = 0;
  for (const ch of id) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return -85 + (h % 41);
}

export class FakeBridge implements TallymereBridge {
  appVersionText = '0.1.3';

  // Live store
  samples: StoredSample[] = [];
  profiles = new Map<string, string>();
  hidden = new Set<string>();
  // Demo store
  demoSamples: StoredSample[] = [];
  demoProfiles = new Map<string, string>();
  // Application log
  logEnabled = true;
  logFileCount = 0;
  logDirOpened = 0;
  // Device link
  adapterPresent = true;
  scanning = false;
  /** A scan start chose an adapter (the device commands need one). */
  adapterChosen = false;
  devices = new Map<string, DeviceSnapshot>();
  connectedIds = new Set<string>();
  metrics: ConnectionMetricsReport = {
    gattSampleCount: 0,
    initSampleCount: 0,
    avgResolveMs: 0,
    avgConnectMs: 0,
    avgDiscoverMs: 0,
    avgSetupMs: 0,
    avgGattTotalMs: 0,
    p95GattTotalMs: 0,
    avgInitTotalMs: null,
    discoverSkipRatePct: 0,
  };
  // Save dialogs: the path a save dialog answers with, or null for a cancelled dialog.
  saveDialogAnswer: string | null = '/home/user/saved';
  savedFiles: { title: string; path: string; args: unknown }[] = [];
  // Update and shop
  updateConfig: RemoteUpdateConfig | string = {
    version: '0.1.3',
    updated: null,
    notes: null,
    notesZh: null,
    notesEn: null,
    downloadUrl: 'https://update.velmori.example/VelmoriCounterTallymere-0.1.3.zip',
    downloadUrlWindows: null,
    downloadUrlMacos: null,
    forceUpdate: false,
  };
  installerDir = '/home/user/.cache/com.rk-lumen.ble-tallymere';
  launchedInstallers: string[] = [];
  exitRequested = 0;
  openedShopUrls: string[] = [];
  defaultPurchaseUrl = 'https://item.marketplace.example/item.htm?id=100000000001';
  shopHosts = ['item.marketplace.example', 'detail.mall.example'];

  /** Every command call, in order, with its arguments as they crossed the bridge. */
  readonly calls: FakeCall[] = [];

  private nextSeq = 1;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly failures = new Map<string, string[]>();
  private readonly stickyFailures = new Map<string, string>();
  private readonly listenFailures = new Map<string, string>();
  private readonly overrides = new Map<string, (args: never) => unknown>();
  private readonly held = new Map<string, { args: Deferred; reply: Deferred; run: Deferred }[]>();

  // ---- installation -------------------------------------------------------------------------

  /** Makes this fake the page's bridge (window.__tallymere). */
  install(): this {
    window.__tallymere = this;
    return this;
  }

  uninstall(): void {
    if (window.__tallymere === this) delete window.__tallymere;
  }

  // ---- scripting ----------------------------------------------------------------------------

  /** The next `times` calls of `cmd` fail with `error` (after the argument check). */
  failNext(cmd: CommandName, error: string, times = 1): this {
    const queue = this.failures.get(cmd) ?? [];
    for (let i = 0; i < times; i++) queue.push(error);
    this.failures.set(cmd, queue);
    return this;
  }

  /** Every call of `cmd` fails with `error` until `succeed(cmd)`. */
  failAlways(cmd: CommandName, error: string): this {
    this.stickyFailures.set(cmd, error);
    return this;
  }

  succeed(cmd: CommandName): this {
    this.stickyFailures.delete(cmd);
    this.failures.delete(cmd);
    return this;
  }

  /** Subscribing to `event` fails with `error`. */
  failListen(event: NativeEventName, error: string): this {
    this.listenFailures.set(event, error);
    return this;
  }

  /** Replaces the command's in-memory behaviour (argument checks still apply). */
  respond<C extends CommandName>(cmd: C, handler: Handler<C>): this {
    this.overrides.set(cmd, handler as (args: never) => unknown);
    return this;
  }

  /** Holds the reply of the next call of `cmd` until the test releases it. */
  hold<C extends CommandName>(cmd: C): HeldReply<C> {
    const entry = { args: deferred(), reply: deferred(), run: deferred() };
    const queue = this.held.get(cmd) ?? [];
    queue.push(entry);
    this.held.set(cmd, queue);
    return {
      called: entry.args.promise as Promise<CommandArgs<C>>,
      release: () => entry.run.resolve(undefined),
      resolve: (value) => entry.reply.resolve(value),
      reject: (error) => entry.reply.reject(error),
    };
  }

  callsOf<C extends CommandName>(cmd: C): CommandArgs<C>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args as CommandArgs<C>);
  }

  // ---- events -------------------------------------------------------------------------------

  /** Delivers one event to every current listener, synchronously, as the shell does. */
  emit<E extends NativeEventName>(event: E, payload: NativeEvents[E]): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(jsonCopy(payload));
  }

  listenerCount(event: NativeEventName): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /**
   * A counter advertisement: the device becomes known to the link and a `velmori-device` event
   * goes out. Missing fields get the values of a freshly seen counter of today.
   */
  advertise(snapshot: Partial<DeviceSnapshot> & { id: string }): DeviceSnapshot {
    const now = new Date();
    const full: DeviceSnapshot = {
      name: this.profiles.get(snapshot.id) ?? snapshot.id,
      incremental: 0,
      todayCount: 0,
      broadcastDateYyyymmdd: now.getFullYear() * 10000 + (now.getMonth() + 1) * 100 + now.getDate(),
      updatedAt: localText(now),
      synced: false,
      initReady: false,
      rssi: -60,
      ...snapshot,
    };
    this.devices.set(full.id, full);
    this.emit('velmori-device', full);
    return full;
  }

  // ---- TallymereBridge ----------------------------------------------------------------------

  async appVersion(): Promise<string> {
    return this.appVersionText;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    await Promise.resolve();
    const failure = this.listenFailures.get(event);
    if (failure !== undefined) throw failure;
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler);
    };
  }

  async invoke(cmd: string, args?: object): Promise<unknown> {
    const sent = jsonCopy(args) as Record<string, unknown> | undefined;
    this.calls.push({ cmd, args: sent });
    await Promise.resolve();
    if (!Object.prototype.hasOwnProperty.call(ARG_SPECS, cmd)) throw `Command ${cmd} not found`;
    const name = cmd as CommandName;
    const invalid = checkArgs(name, sent ?? {});
    if (invalid) throw invalid;

    const held = this.held.get(name)?.shift();
    if (held) {
      held.args.resolve(sent ?? {});
      const outcome = await Promise.race([held.run.promise.then(() => 'run'), held.reply.promise.then(() => 'reply')]);
      if (outcome === 'reply') return jsonCopy(await held.reply.promise);
    }

    const queued = this.failures.get(name);
    if (queued && queued.length > 0) throw queued.shift();
    const sticky = this.stickyFailures.get(name);
    if (sticky !== undefined) throw sticky;

    const override = this.overrides.get(name);
    const result = override ? await override((sent ?? {}) as never) : await this.run(name, (sent ?? {}) as never);
    return jsonCopy(result);
  }

  // ---- store helpers for tests --------------------------------------------------------------

  /** Puts samples into the live store as if appended earlier. */
  seedSamples(rows: (Partial<DeviceSampleRow> & { deviceId: string })[], names: Record<string, string> = {}): this {
    for (const r of rows) {
      this.samples.push({
        incremental: 0,
        todayCount: 0,
        synced: false,
        speed: 0,
        recordedAt: localText(new Date()),
        ...r,
        seq: this.nextSeq++,
      });
    }
    for (const [id, n] of Object.entries(names)) this.profiles.set(id, n);
    return this;
  }

  // ---- the commands -------------------------------------------------------------------------

  private run<C extends CommandName>(cmd: C, args: CommandArgs<C>): unknown {
    const a = args as Record<string, unknown>;
    switch (cmd) {
      case 'get_log_enabled':
        return this.logEnabled;
      case 'set_log_enabled':
        this.logEnabled = a.enabled as boolean;
        return null;
      case 'open_log_dir':
        this.logDirOpened++;
        return null;
      case 'clear_log_files': {
        const n = this.logFileCount;
        this.logFileCount = 0;
        return n;
      }
      case 'append_device_samples':
        return this.appendSamples(a.samples);
      case 'get_device_table_rows':
        return this.tableRows(this.samples, this.profiles, this.hidden);
      case 'list_hidden_device_ids':
        return [...this.hidden].sort();
      case 'hide_device_from_list': {
        const id = (a.deviceId as string).trim();
        if (!id) throw 'device id is empty';
        this.hidden.add(id);
        return null;
      }
      case 'unhide_device_from_list': {
        const id = (a.deviceId as string).trim();
        if (!id) throw 'device id is empty';
        this.hidden.delete(id);
        return null;
      }
      case 'demo_ensure_dataset':
        return this.ensureDemo();
      case 'demo_get_device_table_rows':
        return this.tableRows(this.demoSamples, this.demoProfiles, new Set()).map(
          (r): DemoDeviceTableRow => ({ ...r, rssi: demoRssi(r.id) }),
        );
      case 'list_sample_devices':
        return this.sampleDevices(this.samples, this.profiles);
      case 'demo_list_sample_devices':
        return this.sampleDevices(this.demoSamples, this.demoProfiles);
      case 'get_live_chart_series':
        return this.chartSeries(this.samples, this.profiles, a.deviceIds as string[] | null | undefined);
      case 'demo_get_chart_series':
        return this.chartSeries(this.demoSamples, this.demoProfiles, a.deviceIds as string[] | null | undefined, 2);
      case 'get_live_chart_columns':
        return this.chartColumns(this.samples, this.profiles, a.deviceIds as string[] | null | undefined, a.afterId);
      case 'demo_get_chart_columns':
        return this.chartColumns(this.demoSamples, this.demoProfiles, a.deviceIds as string[] | null | undefined, a.afterId, 2);
      case 'save_chart_png_save_as':
        return this.saveChartPng(a.args);
      case 'export_devices_save_as':
        return this.exportSamples(a.args, this.samples, '导出采集数据（明细）', FAKE_TEXTS.exportEmpty);
      case 'demo_export_devices_save_as':
        return this.exportSamples(a.args, this.demoSamples, '导出演示库采集数据（明细）', FAKE_TEXTS.demoExportEmpty);
      case 'clear_all_devices': {
        const n = this.samples.length;
        this.samples = [];
        this.hidden.clear();
        return n;
      }
      case 'demo_clear_all_devices': {
        const n = this.demoSamples.length;
        this.demoSamples = [];
        return n;
      }
      case 'factory_reset_application':
        this.samples = [];
        this.profiles.clear();
        this.hidden.clear();
        this.demoSamples = [];
        this.demoProfiles.clear();
        return null;
      case 'ble_check_adapter':
        if (!this.adapterPresent) throw FAKE_TEXTS.noAdapter;
        return null;
      case 'ble_start_scan':
        if (this.scanning) {
          this.debugLine('scan_info', '扫描已在进行中。');
        } else {
          this.scanning = true;
          this.adapterChosen = this.adapterPresent;
          this.debugLine('scan_start', null);
        }
        return null;
      case 'ble_stop_scan':
        if (this.scanning) this.debugLine('scan_stop_req', '停止扫描标记已发送。');
        this.scanning = false;
        return null;
      case 'ble_is_device_connected': {
        const id = (a.deviceId as string).trim();
        if (!id) throw FAKE_TEXTS.emptyDeviceId;
        if (!this.adapterChosen) throw FAKE_TEXTS.noAdapterYet;
        return this.connectedIds.has(id);
      }
      case 'ble_flash_device_led': {
        const id = this.readyDevice(a.deviceId as string);
        this.connectedIds.add(id);
        this.emit('flash-led-started', { deviceId: id });
        return '闪灯完成：flashledOK';
      }
      case 'ble_set_device_name': {
        const id = this.readyDevice(a.deviceId as string);
        const name = (a.name as string).trim();
        if (!name) throw '设备名称不能为空';
        if (name.includes('/')) throw '设备名称不能包含 /';
        if ([...name].length > 12) throw '设备名称最多 12 个字符';
        this.profiles.set(id, name);
        this.connectedIds.add(id);
        this.emit('device-name-updated', { deviceId: id, name });
        const known = this.devices.get(id);
        if (known) this.advertise({ ...known, name, incremental: 0 });
        return null;
      }
      case 'ble_sync_device_time':
        this.connectedIds.add(this.readyDevice(a.deviceId as string));
        return FAKE_TEXTS.syncOk;
      case 'ble_get_connection_metrics':
        return this.metrics;
      case 'fetch_remote_update_config':
        if (typeof this.updateConfig === 'string') throw this.updateConfig;
        return this.updateConfig;
      case 'download_update_installer':
        return this.download(a.url as string);
      case 'launch_update_installer': {
        const path = (a.path as string).trim();
        if (!path) throw 'installer path is empty';
        this.launchedInstallers.push(path);
        return null;
      }
      case 'exit_app':
        this.exitRequested++;
        return null;
      case 'fetch_shop_product_detail':
        return this.shopDetail(this.shopUrl(a.url as string | null | undefined));
      case 'open_shop_product_in_browser':
        this.openedShopUrls.push(this.shopUrl(a.url as string | null | undefined));
        return null;
    }
    throw `Command ${cmd as string} not found`;
  }

  private debugLine(trace: string, detail: string | null): void {
    const now = localText(new Date());
    this.emit('ble-debug-log', { iso: now, trace, id: '—', localName: null, rssi: null, detail });
  }

  private readyDevice(rawId: string): string {
    const id = rawId.trim();
    if (!id) throw FAKE_TEXTS.emptyDeviceId;
    const device = this.devices.get(id);
    if (!device) throw FAKE_TEXTS.notInRegistry;
    if (!device.initReady) throw FAKE_TEXTS.initPending;
    if (!this.adapterChosen) throw FAKE_TEXTS.noAdapterYet;
    return id;
  }

  private appendSamples(samples: unknown): null {
    const invalid = (why: string) => `invalid args \`samples\` for command \`append_device_samples\`: ${why}`;
    if (!Array.isArray(samples)) throw invalid(`invalid type: ${describe(samples)}, expected a sequence`);
    const fields: [keyof DeviceSampleRow, string, (v: unknown) => boolean][] = [
      ['deviceId', 'a string', (v) => typeof v === 'string'],
      ['incremental', 'i64', (v) => Number.isInteger(v)],
      ['todayCount', 'i64', (v) => Number.isInteger(v)],
      ['synced', 'a boolean', (v) => typeof v === 'boolean'],
      ['speed', 'f64', (v) => typeof v === 'number'],
      ['recordedAt', 'a string', (v) => typeof v === 'string'],
    ];
    const rows: DeviceSampleRow[] = [];
    for (const s of samples as Record<string, unknown>[]) {
      for (const [key, expected, ok] of fields) {
        if (s === null || typeof s !== 'object' || !(key in s)) throw invalid(`missing field \`${key}\``);
        if (!ok(s[key])) throw invalid(`invalid type: ${describe(s[key])}, expected ${expected}`);
      }
      rows.push(s as unknown as DeviceSampleRow);
    }
    for (const r of rows) {
      this.samples.push({
        deviceId: r.deviceId,
        incremental: Math.max(0, r.incremental),
        todayCount: Math.max(0, r.todayCount),
        synced: r.synced,
        speed: Number.isFinite(r.speed) && r.speed > 0 ? r.speed : 0,
        recordedAt: r.recordedAt,
        seq: this.nextSeq++,
      });
    }
    return null;
  }

  private tableRows(samples: StoredSample[], names: Map<string, string>, hidden: Set<string>): DeviceTableRow[] {
    const newest = new Map<string, StoredSample>();
    for (const s of samples) {
      const prev = newest.get(s.deviceId);
      if (!prev || s.seq > prev.seq) newest.set(s.deviceId, s);
    }
    return [...newest.values()]
      .filter((s) => !hidden.has(s.deviceId))
      .sort((x, y) => (x.deviceId < y.deviceId ? -1 : x.deviceId > y.deviceId ? 1 : 0))
      .map((s) => ({
        id: s.deviceId,
        name: names.get(s.deviceId) ?? s.deviceId,
        incremental: s.incremental,
        todayCount: s.todayCount,
        updatedAt: s.recordedAt,
        synced: s.synced,
        speed: Number.isFinite(s.speed) ? s.speed : null,
      }));
  }

  private sampleDevices(samples: StoredSample[], names: Map<string, string>): SampleDevice[] {
    const ids = [...new Set(samples.map((s) => s.deviceId))];
    return ids
      .map((deviceId) => ({ deviceId, name: names.get(deviceId) ?? deviceId }))
      .sort((a, b) => (a.name !== b.name ? (a.name < b.name ? -1 : 1) : a.deviceId < b.deviceId ? -1 : 1));
  }

  private chartSeries(
    samples: StoredSample[],
    names: Map<string, string>,
    deviceIds: string[] | null | undefined,
    maxDayIndex?: number,
  ): ChartSeries[] {
    const chart = this.chartPoints(samples, deviceIds, maxDayIndex);
    if (!chart) return [];
    return [...chart.byDevice].map(([deviceId, list]) => ({
      deviceId,
      name: names.get(deviceId) ?? deviceId,
      samples: list.map(({ point }) => point),
    }));
  }

  private chartColumns(
    samples: StoredSample[],
    names: Map<string, string>,
    deviceIds: string[] | null | undefined,
    afterId: unknown,
    maxDayIndex?: number,
  ): ChartColumns {
    const lastId = samples.reduce((m, s) => Math.max(m, s.seq), 0);
    const chart = this.chartPoints(samples, deviceIds, maxDayIndex);
    if (!chart) return { lastId, firstDateKey: null, series: [] };
    const after = typeof afterId === 'number' ? afterId : null;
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
  private chartPoints(
    samples: StoredSample[],
    deviceIds: string[] | null | undefined,
    maxDayIndex?: number,
  ): { firstDateKey: string; byDevice: Map<string, { seq: number; point: ChartSeries['samples'][number] }[]> } | null {
    if (samples.length === 0) return null;
    const earliest = samples.map((s) => s.recordedAt).sort()[0];
    if (earliest.length < 10) return null;
    const day0 = parseLocal(`${earliest.slice(0, 10)} 00:00:00`);
    if (!day0) throw `实盘库起始日解析失败：${earliest}`;
    const wanted = deviceIds && deviceIds.length > 0 ? new Set(deviceIds) : null;
    const byDevice = new Map<string, { seq: number; point: ChartSeries['samples'][number] }[]>();
    const order = (a: StoredSample, b: StoredSample) =>
      a.deviceId !== b.deviceId
        ? a.deviceId < b.deviceId ? -1 : 1
        : a.recordedAt !== b.recordedAt
          ? a.recordedAt < b.recordedAt ? -1 : 1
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
        point: { capturedAtMs: at.getTime(), dateKey: s.recordedAt.slice(0, 10), dayIndex, laps: Math.max(0, s.incremental) },
      });
      byDevice.set(s.deviceId, list);
    }
    return { firstDateKey: earliest.slice(0, 10), byDevice };
  }

  private ensureDemo() {
    if (this.demoSamples.length > 0) return { created: false, rows: this.demoSamples.length, devices: DEMO_DEVICE_COUNT };
    const today = new Date();
    for (let d = 0; d < DEMO_DEVICE_COUNT; d++) {
      const id = `demo:00:00:00:00:${pad2(d)}`;
      this.demoProfiles.set(id, `Demo ${d + 1}`);
      let count = 0;
      for (let back = 2; back >= 0; back--) {
        for (let h = 0; h < 24; h += 6) {
          const at = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back, h, 0, 0);
          const inc = 10 + ((d * 7 + h) % 13);
          count += inc;
          this.demoSamples.push({
            deviceId: id,
            incremental: inc,
            todayCount: count,
            synced: false,
            speed: inc / 60,
            recordedAt: localText(at),
            seq: this.nextSeq++,
          });
        }
      }
    }
    return { created: true, rows: this.demoSamples.length, devices: DEMO_DEVICE_COUNT };
  }

  private saveChartPng(raw: unknown): string | null {
    const args = raw as { pngBase64?: unknown; defaultFileName?: unknown };
    const invalid = (why: string) => `invalid args \`args\` for command \`save_chart_png_save_as\`: ${why}`;
    if (typeof args?.pngBase64 !== 'string') throw invalid('missing field `pngBase64`');
    if (typeof args.defaultFileName !== 'string') throw invalid('missing field `defaultFileName`');
    const b64 = args.pngBase64.trim();
    if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(b64)) {
      throw '无效的 PNG Base64：Invalid padding';
    }
    if (this.saveDialogAnswer === null) return null;
    const path = `${this.saveDialogAnswer}/${args.defaultFileName}`;
    this.savedFiles.push({ title: '保存图表图片', path, args });
    return path;
  }

  private exportSamples(raw: unknown, samples: StoredSample[], title: string, emptyText: string): string | null {
    const cmd = title.includes('演示') ? 'demo_export_devices_save_as' : 'export_devices_save_as';
    const invalid = (why: string) => `invalid args \`args\` for command \`${cmd}\`: ${why}`;
    const args = raw as Partial<ExportDevicesArgs> | null;
    const filter = args?.filter as { kind?: unknown; date?: unknown; from?: unknown; to?: unknown } | undefined;
    if (!filter || typeof filter !== 'object') throw invalid('missing field `filter`');
    let from = '';
    let to = '\uffff';
    if (filter.kind === 'single' && typeof filter.date === 'string') {
      from = `${filter.date} 00:00:00`;
      to = `${filter.date} 23:59:59`;
    } else if (filter.kind === 'range' && typeof filter.from === 'string' && typeof filter.to === 'string') {
      from = `${filter.from} 00:00:00`;
      to = `${filter.to} 23:59:59`;
    } else if (filter.kind !== 'all') {
      throw invalid(`unknown variant \`${String(filter.kind)}\`, expected one of \`all\`, \`single\`, \`range\``);
    }
    const ids = args?.deviceIds && args.deviceIds.length > 0 ? new Set(args.deviceIds) : null;
    const matching = samples.filter((s) => s.recordedAt >= from && s.recordedAt <= to && (!ids || ids.has(s.deviceId)));
    if (matching.length === 0) throw emptyText;
    if (this.saveDialogAnswer === null) return null;
    const name = cmd === 'export_devices_save_as' ? 'ble-tallymere-export.csv' : 'ble-tallymere-demo-export.csv';
    const path = `${this.saveDialogAnswer}/${name}`;
    this.savedFiles.push({ title, path, args });
    return path;
  }

  private async download(rawUrl: string): Promise<string> {
    const url = rawUrl.trim();
    if (!url) throw 'download URL is empty';
    if (!url.startsWith('https://')) throw 'download URL must use HTTPS';
    const last = url.split('?')[0].split('/').pop() ?? '';
    const file = last.includes('.') ? last : 'VelmoriCounterTallymere-update-macos-dmg.zip';
    const total = 1000;
    this.emit('update-download-progress', { received: 0, total, percent: 0 });
    this.emit('update-download-progress', { received: 500, total, percent: 50 });
    this.emit('update-download-progress', { received: total, total, percent: 100 });
    return `${this.installerDir}/${file}`;
  }

  private shopUrl(raw: string | null | undefined): string {
    if (raw == null || raw.trim() === '') return this.defaultPurchaseUrl;
    const url = raw.trim();
    if (!this.shopHosts.some((h) => url.startsWith(`https://${h}/`))) throw 'unsupported shop url';
    return url;
  }

  private shopDetail(purchaseUrl: string): ShopProductDetail {
    return {
      name: 'Velmori Counter 维莫里跑轮蓝牙计数器',
      price: '¥ —',
      shipFrom: '浙江',
      shippingNote: '包邮',
      images: [],
      purchaseUrl,
      fromFallback: true,
    };
  }
}

function deferred(): Deferred {
  let resolve!: (value: unknown) => void;
  let reject!: (error: string) => void;
  const promise = new Promise<unknown>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => {});
  return { promise, resolve, reject };
}

function checkArgs(cmd: CommandName, args: Record<string, unknown>): string | null {
  for (const [key, kind] of Object.entries(ARG_SPECS[cmd])) {
    const value = args[key];
    const invalid = (why: string) => `invalid args \`${key}\` for command \`${cmd}\`: ${why}`;
    const present = Object.prototype.hasOwnProperty.call(args, key);
    if (kind === 'optText' || kind === 'optTextList' || kind === 'optInteger') {
      if (!present || value === null) continue;
      if (kind === 'optText' && typeof value !== 'string') {
        return invalid(`invalid type: ${describe(value)}, expected a string`);
      }
      if (kind === 'optTextList' && !(Array.isArray(value) && value.every((v) => typeof v === 'string'))) {
        return invalid(`invalid type: ${describe(value)}, expected a sequence`);
      }
      if (kind === 'optInteger' && !Number.isInteger(value)) {
        return invalid(`invalid type: ${describe(value)}, expected a non-negative i64`);
      }
      if (kind === 'optInteger' && (value as number) < 0) {
        return invalid(`invalid value: integer \`${value as number}\`, expected a non-negative i64`);
      }
      continue;
    }
    if (!present) return invalid(`command ${cmd} missing required key ${key}`);
    if (kind === 'text' && typeof value !== 'string') return invalid(`invalid type: ${describe(value)}, expected a string`);
    if (kind === 'boolean' && typeof value !== 'boolean') {
      return invalid(`invalid type: ${describe(value)}, expected a boolean`);
    }
  }
  return null;
}

/** A fresh fake, installed as the page's bridge. */
export function installFakeBridge(): FakeBridge {
  return new FakeBridge().install();
}
