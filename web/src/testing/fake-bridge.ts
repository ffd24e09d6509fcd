// An in-memory stand-in for the shell's bridge (window.__tallymere), for Vitest and browser flows.
// It answers every native command the page knows, with the native side's argument checks and
// failure texts where the page depends on them; unknown commands are refused as the shell refuses
// them. Arguments, replies and event payloads travel through JSON, as they do in the window, so a
// NaN sent by the page arrives as null here too. Each owner's commands live in their own module
// under fake/; this class holds the state they work on and assembles them.
import type { TallymereBridge, Unlisten } from '../native/bridge';
import type { CommandArgs, CommandName, CommandResult } from '../native/commands';
import type { NativeEventName, NativeEvents } from '../native/events';
import type { ConnectionMetricsReport, DeviceSampleRow, DeviceSnapshot, RemoteUpdateConfig } from '../native/records';
import { checkArgs, type ArgSpecs, type Handler, type Handlers } from './fake/args';
import { CHART_ARGS, chartHandlers, ReplyBytesStore } from './fake/chart';
import { EXPORT_ARGS, exportHandlers } from './fake/export';
import { LINK_ARGS, linkHandlers } from './fake/link';
import { LOG_ARGS, logHandlers } from './fake/log';
import { SAMPLE_ARGS, sampleHandlers } from './fake/samples';
import { SHOP_ARGS, shopHandlers } from './fake/shop';
import { jsonCopy, localText, RowIds, type StoredSample } from './fake/support';
import { UPDATE_ARGS, updateHandlers } from './fake/update';

export { FAKE_TEXTS } from './fake/texts';
export type { StoredSample } from './fake/support';

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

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

/** Every command's argument keys and kinds as the native dispatcher reads them. */
export const ARG_SPECS: ArgSpecs = {
  ...LOG_ARGS,
  ...SAMPLE_ARGS,
  ...CHART_ARGS,
  ...EXPORT_ARGS,
  ...LINK_ARGS,
  ...UPDATE_ARGS,
  ...SHOP_ARGS,
};

function isCommandName(cmd: string): cmd is CommandName {
  return Object.prototype.hasOwnProperty.call(ARG_SPECS, cmd);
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

  private readonly rowIds = new RowIds();
  /** Binary replies of the chart's full loads, until `readBytes` fetches them. */
  readonly replyBytes = new ReplyBytesStore();
  /** Every command's in-memory behaviour, over this fake's state. */
  readonly handlers: Handlers = {
    ...logHandlers(this),
    ...sampleHandlers(this, this.rowIds),
    ...chartHandlers(this, this.replyBytes),
    ...exportHandlers(this),
    ...linkHandlers(this),
    ...updateHandlers(this),
    ...shopHandlers(this),
  };

  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly failures = new Map<string, string[]>();
  private readonly stickyFailures = new Map<string, string>();
  private readonly listenFailures = new Map<string, string>();
  private readonly overrides: Partial<Handlers> = {};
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
    this.overrides[cmd] = handler as Handlers[C];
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

  async readBytes(path: string): Promise<ArrayBuffer> {
    await Promise.resolve();
    const bytes = this.replyBytes.take(path);
    if (!bytes) throw `reply bytes not found: ${path}`;
    return bytes;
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
    if (!isCommandName(cmd)) throw `Command ${cmd} not found`;
    const name: CommandName = cmd;
    const invalid = checkArgs(name, ARG_SPECS[name], sent ?? {});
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

    // The check above has read every argument by its kind.
    const result = await this.run(name, (sent ?? {}) as CommandArgs<typeof name>);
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
        seq: this.rowIds.take(),
      });
    }
    for (const [id, n] of Object.entries(names)) this.profiles.set(id, n);
    return this;
  }

  // ---- the commands -------------------------------------------------------------------------

  private run<C extends CommandName>(cmd: C, args: CommandArgs<C>): CommandResult<C> | Promise<CommandResult<C>> {
    const handler: Handler<C> = this.overrides[cmd] ?? this.handlers[cmd];
    return handler(args);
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

/** A fresh fake, installed as the page's bridge. */
export function installFakeBridge(): FakeBridge {
  return new FakeBridge().install();
}
