// The loading of the chart's columns: full loads, sampling ticks that add what was stored since
// the last read, and the reloads that the store, the selection or the reload key ask for.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { useI18n } from '../../i18n';
import { readChartBytes } from '../../native/chart-bytes';
import {
  demoEnsureDataset,
  demoGetChartBytes,
  demoGetChartColumns,
  getLiveChartBytes,
  getLiveChartColumns,
} from '../../native/commands';
import type { ChartColumns } from '../../native/records';
import { errorText } from '../../native/error-text';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { chartMeta, LoadedChart, mapLoaded, type MappedSeries } from './chart-data';
import { loadChartEngine } from './load-chart-engine';
import { markLoad } from './load-marks';

/** Joins device ids, and ids with names, into one key. */
export const SELECTION_SEPARATOR = '\u241E';

/** What the chart reads and calls of the shared filters. */
export interface ChartFiltersInput {
  appliedDeviceIds: readonly string[] | null;
  rangeDayIdxFrom: number;
  rangeDayIdxTo: number;
  resetCalendarToEmpty: () => void;
  applyChartMetaFromSeries: (dayZeroMs: number, maxDayIndex: number) => void;
}

export interface ChartColumnsInput {
  demoPresentationMode: boolean;
  allowExitDemo: boolean;
  liveChartInvalidateKey: string;
  liveChartReloadKey: string;
  onDemoPresentationModeChange?: (value: boolean) => void;
  onStoredDevicesChange?: (key: string) => void;
  filters: ChartFiltersInput;
}

export interface ChartColumnsState {
  /** The mapped series; null while the first load of a store is under way. */
  series: MappedSeries[] | null;
  showZeroValues: boolean;
  onShowZeroValuesChange: (value: boolean) => void;
  /**
   * The load whose reply the next drawing shows (its timing marks follow): set when a reply
   * arrives, taken by the drawing.
   */
  drawnMarkFor: MutableRefObject<number | null>;
}

/** The store, selection and reload key that a full load reads. */
interface LoadTarget {
  demo: boolean;
  selectionKey: string;
  reloadKey: string;
}

const sameTarget = (a: LoadTarget | null, b: LoadTarget) =>
  !!a && a.demo === b.demo && a.selectionKey === b.selectionKey && a.reloadKey === b.reloadKey;

function replyPoints(reply: ChartColumns): number {
  let n = 0;
  for (const s of Array.isArray(reply?.series) ? reply.series : [])
    n += typeof s?.laps?.length === 'number' ? s.laps.length : 0;
  return n;
}

// Loads are numbered across chart instances (a switch of store makes a new one), so that their
// timing marks never share a name.
let lastLoadNumber = 0;

export function useChartColumns({
  demoPresentationMode,
  allowExitDemo,
  liveChartInvalidateKey,
  liveChartReloadKey,
  onDemoPresentationModeChange,
  onStoredDevicesChange,
  filters,
}: ChartColumnsInput): ChartColumnsState {
  const { t } = useI18n();
  const { alert } = useAppDialog();

  const [series, setSeries] = useState<MappedSeries[] | null>(null);
  const [showZeroValues, setShowZeroValues] = useState(false);

  // Every loaded point, which ticks add to; null until a load succeeded and after a failed one.
  const loaded = useRef<LoadedChart | null>(null);
  const showZerosRef = useRef(false);
  const mounted = useRef(true);
  const drawnMarkFor = useRef<number | null>(null);

  // Loads act on the filters and callbacks of the moment they finish, not of when they started.
  const latest = useRef({ filters, allowExitDemo, onDemoPresentationModeChange, onStoredDevicesChange, t, alert });
  latest.current = { filters, allowExitDemo, onDemoPresentationModeChange, onStoredDevicesChange, t, alert };
  const storedDevicesKey = useRef<string | null>(null);

  useEffect(() => {
    mounted.current = true;
    // The library is evaluated while the store reads the first series, not after it answered.
    loadChartEngine().catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, []);

  const fitCalendar = useCallback((chart: LoadedChart, mapped: MappedSeries[]) => {
    const meta = chartMeta(chart, mapped);
    if (meta) latest.current.filters.applyChartMetaFromSeries(meta.dayZeroMs, meta.maxDayIndex);
    else latest.current.filters.resetCalendarToEmpty();
  }, []);

  const clearChart = useCallback(() => {
    setSeries([]);
    latest.current.filters.resetCalendarToEmpty();
  }, []);

  const showLoaded = useCallback(
    (chart: LoadedChart) => {
      const mapped = mapLoaded(chart, showZerosRef.current);
      setSeries(mapped);
      fitCalendar(chart, mapped);
      const key = chart.devices.map((d) => `${d.deviceId}${SELECTION_SEPARATOR}${d.name}`).join(SELECTION_SEPARATOR);
      if (key !== storedDevicesKey.current) {
        storedDevicesKey.current = key;
        latest.current.onStoredDevicesChange?.(key);
      }
    },
    [fitCalendar],
  );

  const applied = filters.appliedDeviceIds;
  const selectionKey = applied && applied.length > 0 ? applied.join(SELECTION_SEPARATOR) : 'all';
  const wanted = useRef<LoadTarget>({ demo: demoPresentationMode, selectionKey, reloadKey: liveChartReloadKey });
  wanted.current = { demo: demoPresentationMode, selectionKey, reloadKey: liveChartReloadKey };
  const loadSeq = useRef(0);
  const loadedMode = useRef<boolean | null>(null);
  // The target of the latest full load (under way or done), whether a load is under way, and a
  // tick that came meanwhile: loads run one at a time, so that no two reads add the same samples.
  const target = useRef<LoadTarget | null>(null);
  const busy = useRef(false);
  const tickWaiting = useRef(false);

  const runLoad = useCallback(
    (full: boolean) => {
      const seq = ++lastLoadNumber;
      loadSeq.current = seq;
      const current = () => mounted.current && seq === loadSeq.current;
      const want = wanted.current;
      const held = full ? null : loaded.current;
      if (!held) target.current = want;
      busy.current = true;
      tickWaiting.current = false;
      const ids = want.selectionKey === 'all' ? null : want.selectionKey.split(SELECTION_SEPARATOR);
      const afterId = held ? held.lastId : null;
      const { demo } = want;
      markLoad('load', seq);

      const done = () => {
        busy.current = false;
        if (tickWaiting.current && mounted.current) runLoad(false);
      };

      void (async () => {
        try {
          // A full load fetches its numbers as bytes; a tick's few come as JSON columns.
          let reply: ChartColumns;
          if (demo && !held) {
            await demoEnsureDataset();
            if (!current()) return;
            reply = await readChartBytes(await demoGetChartBytes(ids));
          } else if (demo) {
            reply = await demoGetChartColumns(ids, afterId);
          } else if (!held) {
            reply = await readChartBytes(await getLiveChartBytes(ids));
          } else {
            reply = await getLiveChartColumns(ids, afterId);
          }
          if (!current()) return;
          markLoad('reply', seq, { afterId, points: replyPoints(reply) });
          drawnMarkFor.current = seq;
          if (held) {
            const added = held.append(reply);
            // A reply that cannot simply be added is read again whole.
            if (added === null) {
              runLoad(true);
              return;
            }
            if (added > 0) showLoaded(held);
            else {
              // Nothing new: the chart stays as it is drawn.
              drawnMarkFor.current = null;
              markLoad('option', seq);
              markLoad('drawn', seq);
            }
            done();
            return;
          }
          const chart = LoadedChart.fromColumns(reply);
          loaded.current = chart;
          if (!Array.isArray(reply?.series) || reply.series.length === 0) {
            if (!demo || ids) {
              clearChart();
              done();
              return;
            }
            loaded.current = null;
            target.current = null;
            busy.current = false;
            const { t: tr, alert: show } = latest.current;
            await show(tr('chart.alert.demoDatasetEmpty'));
            if (!mounted.current) return;
            // A newer load that started meanwhile draws its own result.
            if (seq === loadSeq.current) clearChart();
            if (latest.current.allowExitDemo) latest.current.onDemoPresentationModeChange?.(false);
            return;
          }
          showLoaded(chart);
          done();
        } catch (error) {
          if (!current()) return;
          loaded.current = null;
          target.current = null;
          busy.current = false;
          const { t: tr, alert: show } = latest.current;
          await show(tr(demo ? 'chart.alert.loadFailDemo' : 'chart.alert.loadFailLive', { error: errorText(error) }));
          if (!mounted.current) return;
          if (seq === loadSeq.current) clearChart();
          if (demo && latest.current.allowExitDemo) latest.current.onDemoPresentationModeChange?.(false);
        }
      })();
    },
    [showLoaded, clearChart],
  );

  useEffect(() => {
    if (loadedMode.current !== demoPresentationMode) {
      loadedMode.current = demoPresentationMode;
      setSeries(null);
    }
    // Another store, selection or reload key: everything again. Otherwise this is a sampling
    // tick, which adds what was stored since the last read, once the load under way is done.
    if (!sameTarget(target.current, wanted.current)) runLoad(true);
    else if (busy.current) tickWaiting.current = true;
    else runLoad(false);
  }, [demoPresentationMode, liveChartInvalidateKey, liveChartReloadKey, selectionKey, runLoad]);

  const onShowZeroValuesChange = useCallback(
    (value: boolean) => {
      setShowZeroValues(value);
      showZerosRef.current = value;
      const chart = loaded.current;
      if (!chart || chart.devices.length === 0) return;
      const mapped = mapLoaded(chart, value);
      if (mapped.length === 0) {
        setSeries([]);
        return;
      }
      setSeries(mapped);
      fitCalendar(chart, mapped);
    },
    [fitCalendar],
  );

  return { series, showZeroValues, onShowZeroValuesChange, drawnMarkFor };
}
