import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { SampleSender, type SampleStoreFailure } from '../features/collection/sample-sender';
import { clampInterval } from '../features/collection/sampling';
import * as native from '../native/commands';
import { listenNative, type Unlisten } from '../native/events';
import type { DeviceNamePayload } from '../native/records';
import { LiveDevices } from './live-devices';
import { liveChartInvalidateKey, liveDevicesKey } from './row-mapping';

export interface LiveDevicesInput {
  insideApp: boolean;
  demoPresentationMode: boolean;
  collecting: boolean;
  intervalMin: number;
  /** A failed sample append, once per kind in a run of failures. */
  onSampleStoreFailure: (failure: SampleStoreFailure) => void;
}

/** Interval in minutes -> timer period. */
export function tickPeriodMs(intervalMin: number): number {
  return clampInterval(intervalMin) * 60_000;
}

/**
 * The live rows of the page: loaded from the store in live mode, fed by the device events while
 * collecting, rebuilt and stored at every sampling tick.
 */
export function useLiveDevices({
  insideApp,
  demoPresentationMode,
  collecting,
  intervalMin,
  onSampleStoreFailure,
}: LiveDevicesInput) {
  // Handlers and the timer read these at the moment they run, never values captured at set-up.
  const intervalRef = useRef(intervalMin);
  intervalRef.current = intervalMin;
  const demoRef = useRef(demoPresentationMode);
  demoRef.current = demoPresentationMode;
  const insideRef = useRef(insideApp);
  insideRef.current = insideApp;
  const failureRef = useRef(onSampleStoreFailure);
  failureRef.current = onSampleStoreFailure;
  // Counts the changes after which the chart reads every stored sample again, rather than only
  // what a tick added: a clear, a device hidden or shown again, a new display name. Each changes
  // the rows too, so the count is read when they are next drawn, never drawing anything itself.
  const reloads = useRef(0);
  const reloadChart = useCallback(() => void reloads.current++, []);

  const [live] = useState(
    () =>
      new LiveDevices({
        sender: new SampleSender({
          send: (samples) => native.appendDeviceSamples(samples),
          onFailure: (failure) => failureRef.current(failure),
        }),
        intervalMin: () => intervalRef.current,
        isDemo: () => demoRef.current,
        unhide: (id) => {
          reloadChart();
          if (insideRef.current) native.unhideDeviceFromList(id).catch(() => {});
        },
      }),
  );
  const liveRows = useSyncExternalStore(live.subscribe, live.getSnapshot, live.getSnapshot);

  // Stored rows and the hidden list, once per return to live mode (until a clear resets the flag).
  const [storedRowsLoaded, setStoredRowsLoaded] = useState(false);
  useEffect(() => {
    if (demoPresentationMode || storedRowsLoaded || !insideApp) return;
    let current = true;
    Promise.all([native.getDeviceTableRows(), native.listHiddenDeviceIds()]).then(
      ([rows, hidden]) => {
        if (!current) return;
        live.loadStored(rows, hidden);
        setStoredRowsLoaded(true);
      },
      () => {
        if (current) setStoredRowsLoaded(true);
      },
    );
    return () => {
      current = false;
    };
  }, [demoPresentationMode, storedRowsLoaded, insideApp, live]);

  // A collection run: fresh maps, then the three device events, one registration after the other.
  useEffect(() => {
    if (!collecting) return;
    live.startRun();
    let ended = false;
    const registered: Unlisten[] = [];
    // A name the store saved (an initialisation read it, or a rename) names the device's series.
    const renaming = (apply: (payload: DeviceNamePayload) => void) => (payload: DeviceNamePayload) => {
      const nameOf = () => live.rows.find((r) => r.id === payload.deviceId)?.name;
      const before = nameOf();
      apply(payload);
      if (before !== undefined && nameOf() !== before) reloadChart();
    };
    void (async () => {
      const subscriptions = [
        () => listenNative('velmori-device', live.onDevice),
        () => listenNative('device-name-updated', renaming(live.onNameUpdated)),
        () => listenNative('device-init-ready', renaming(live.onInitReady)),
      ];
      for (const subscribe of subscriptions) {
        let unlisten: Unlisten;
        try {
          unlisten = await subscribe();
        } catch {
          return;
        }
        if (ended) {
          unlisten();
          return;
        }
        registered.push(unlisten);
      }
    })();
    return () => {
      ended = true;
      for (const unlisten of registered.splice(0)) unlisten();
      live.endRun();
    };
  }, [collecting, live, reloadChart]);

  // The sampling timer, replaced (and counted from the change) when the interval changes.
  useEffect(() => {
    if (!collecting) return;
    const timer = window.setInterval(live.tick, tickPeriodMs(intervalMin));
    return () => window.clearInterval(timer);
  }, [collecting, intervalMin, live]);

  const onCollectChange = useCallback((id: string, value: boolean) => live.setCollect(id, value), [live]);

  const onRemoveDevice = useCallback(
    async (id: string) => {
      live.hide(id);
      reloadChart();
      if (!insideRef.current) return;
      await native.hideDeviceFromList(id).catch(() => {});
    },
    [live, reloadChart],
  );

  const onAfterLiveClear = useCallback(() => {
    live.clear();
    setStoredRowsLoaded(false);
    reloadChart();
  }, [live, reloadChart]);

  const chartKey = useMemo(() => liveChartInvalidateKey(liveRows), [liveRows]);
  const devicesKey = useMemo(() => liveDevicesKey(liveRows), [liveRows]);
  // Read again with every new set of rows: the count is a ref, bumped before those rows arrive.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const reloadKey = useMemo(() => String(reloads.current), [liveRows]);

  return {
    live,
    liveRows,
    liveChartInvalidateKey: chartKey,
    liveChartReloadKey: reloadKey,
    liveDevicesKey: devicesKey,
    onCollectChange,
    onRemoveDevice,
    onAfterLiveClear,
  };
}
