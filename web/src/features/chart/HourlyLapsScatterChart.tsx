// The Chart tab: every stored sample as a point, x its local time of day, y the laps it added.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { format } from 'date-fns';
import { useI18n } from '../../i18n';
import { isInsideApp } from '../../native/bridge';
import { demoEnsureDataset, demoGetChartColumns, getLiveChartColumns, saveChartPngSaveAs } from '../../native/commands';
import type { ChartColumns } from '../../native/records';
import { errorText } from '../../native/error-text';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { PRIMARY_BUTTON } from '../../ui/button-styles';
import { downloadUrl } from '../../ui/download';
import {
  chartMeta,
  LoadedChart,
  mapLoaded,
  pointCount,
  seriesInRange,
  seriesStatistics,
  snapZoomWindow,
  yAxisMax,
  type MappedSeries,
} from './chart-data';
import {
  appendedPoints,
  buildChartOption,
  type ChartOptionInput,
  type ChartTexts,
  type ShownChart,
} from './chart-option';
import type { ChartInstance } from './chart-instance';
import { loadChartEngine } from './load-chart-engine';
import { markLoad } from './load-marks';
import { StatsBar } from './StatsBar';
import { LegendList } from './LegendList';

/** What the chart hands to the filters bar slot. */
export interface ChartFiltersBarSlot {
  disabled?: boolean;
  chartPanelTrailing?: ReactNode;
  showZeroValues?: boolean;
  onShowZeroValuesChange?: (value: boolean) => void;
}

/** What the chart reads and calls of the shared filters. */
export interface ChartFiltersInput {
  appliedDeviceIds: readonly string[] | null;
  rangeDayIdxFrom: number;
  rangeDayIdxTo: number;
  resetCalendarToEmpty: () => void;
  applyChartMetaFromSeries: (dayZeroMs: number, maxDayIndex: number) => void;
}

export interface HourlyLapsScatterChartProps {
  embedded?: boolean;
  workspaceVisible?: boolean;
  /** Changes at every sampling tick: the chart adds the samples stored since its last read. */
  liveChartInvalidateKey?: string;
  /**
   * Changes where the stored samples may have shrunk or changed under the chart (a clear, a
   * device hidden or shown again, a new name): the chart loads every sample again.
   */
  liveChartReloadKey?: string;
  demoPresentationMode?: boolean;
  allowExitDemo?: boolean;
  onDemoPresentationModeChange?: (value: boolean) => void;
  /**
   * Told the loaded devices with their stored names, as one text, whenever they change: a name the
   * store saved shows here first (the page reloads the filters' device list on it).
   */
  onStoredDevicesChange?: (key: string) => void;
  filters: ChartFiltersInput;
  /** Draws the filters bar in its "chartPanel" presentation. */
  renderFiltersBar: (slot: ChartFiltersBarSlot) => ReactNode;
}

const PNG_DATA_URL_PREFIX = 'data:image/png;base64,';
const SELECTION_SEPARATOR = '\u241E';
const LOG_TAG = '[HourlyLapsScatterChart]';

/**
 * Resizes the chart when its container's size differs from the chart's. ECharts redraws every
 * point on a resize, even to the same size, which with a million points is a second full drawing.
 * A hidden container (another tab shows) has no size: the chart keeps its own until it shows again.
 */
function fitToContainer(chart: ChartInstance, container: HTMLElement | null): void {
  if (!container || container.clientWidth === 0 || container.clientHeight === 0) return;
  if (container.clientWidth !== chart.getWidth() || container.clientHeight !== chart.getHeight()) chart.resize();
}

/** The zoom to snap: the slider `sliderX`, else any slider, else the first zoom on x axis 0. */
function zoomToSnap(option: Record<string, unknown>): Record<string, unknown> | undefined {
  const zooms = Array.isArray(option.dataZoom) ? (option.dataZoom as Record<string, unknown>[]) : [];
  const onAxis0 = (z: Record<string, unknown>) => {
    const axis = z.xAxisIndex;
    return axis === undefined || axis === 0 || (Array.isArray(axis) && axis.includes(0));
  };
  return zooms.find((z) => z.id === 'sliderX') ?? zooms.find((z) => z.type === 'slider') ?? zooms.find(onAxis0);
}

/** The window of a zoom in hours: its values, else its percentages of the 0 to 24 axis. */
function zoomHours(zoom: Record<string, unknown>): [number, number] {
  const value = (v: unknown, percent: unknown) =>
    typeof v === 'number' && Number.isFinite(v) ? v : typeof percent === 'number' ? (percent / 100) * 24 : NaN;
  return [value(zoom.startValue, zoom.start), value(zoom.endValue, zoom.end)];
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
  for (const s of Array.isArray(reply?.series) ? reply.series : []) n += Array.isArray(s?.laps) ? s.laps.length : 0;
  return n;
}

const MemoLegendList = memo(LegendList);

// Loads are numbered across chart instances (a switch of store makes a new one), so that their
// timing marks never share a name.
let lastLoadNumber = 0;

export function HourlyLapsScatterChart({
  embedded = false,
  workspaceVisible = true,
  liveChartInvalidateKey = '',
  liveChartReloadKey = '',
  demoPresentationMode = false,
  allowExitDemo = true,
  onDemoPresentationModeChange,
  onStoredDevicesChange,
  filters,
  renderFiltersBar,
}: HourlyLapsScatterChartProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();

  const [series, setSeries] = useState<MappedSeries[] | null>(null);
  const [showZeroValues, setShowZeroValues] = useState(false);
  const [hiddenNames, setHiddenNames] = useState<ReadonlySet<string>>(() => new Set());
  const [saving, setSaving] = useState(false);

  // Every loaded point, which ticks add to; null until a load succeeded and after a failed one.
  const loaded = useRef<LoadedChart | null>(null);
  const showZerosRef = useRef(false);
  const hiddenRef = useRef(hiddenNames);
  hiddenRef.current = hiddenNames;
  const savingRef = useRef(false);
  const mounted = useRef(true);
  const chartRef = useRef<ChartInstance | null>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const [chartEpoch, setChartEpoch] = useState(0);
  // What the chart instance shows: the input of its last option and the points appended since.
  const shown = useRef<ShownChart | null>(null);
  // The load whose reply the next drawing shows, and the one whose drawing is under way.
  const drawnMarkFor = useRef<number | null>(null);
  const drawingFor = useRef<number | null>(null);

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

  // ---- loading ------------------------------------------------------------------------------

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
          let reply: ChartColumns;
          if (demo) {
            if (!held) {
              await demoEnsureDataset();
              if (!current()) return;
            }
            reply = await demoGetChartColumns(ids, afterId);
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

  // ---- derived values -----------------------------------------------------------------------

  const loading = series === null;
  const { rangeDayIdxFrom, rangeDayIdxTo } = filters;
  const inRange = useMemo(
    () => (series ? seriesInRange(series, rangeDayIdxFrom, rangeDayIdxTo) : []),
    [series, rangeDayIdxFrom, rangeDayIdxTo],
  );
  const count = useMemo(() => pointCount(inRange), [inRange]);
  const yMax = useMemo(() => yAxisMax(inRange), [inRange]);
  const drawn = useMemo(() => inRange.filter((s) => s.end > s.start), [inRange]);

  // The legend changes with the drawn devices and their names, not with their points.
  const legendKey = drawn.map((s) => `${s.deviceId}${SELECTION_SEPARATOR}${s.name}`).join(SELECTION_SEPARATOR);
  const drawnNamesKey = drawn.map((s) => s.name).join(SELECTION_SEPARATOR);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const legend = useMemo(() => drawn.map(({ deviceId, name, color }) => ({ deviceId, name, color })), [legendKey]);
  useEffect(() => {
    const names = new Set(drawnNamesKey === '' ? [] : drawnNamesKey.split(SELECTION_SEPARATOR));
    setHiddenNames((prev) => {
      const kept = [...prev].filter((n) => names.has(n));
      return kept.length === prev.size ? prev : new Set(kept);
    });
  }, [drawnNamesKey]);

  const stats = useMemo(() => seriesStatistics(drawn.filter((s) => !hiddenNames.has(s.name))), [drawn, hiddenNames]);

  const texts = useMemo<ChartTexts>(
    () => ({
      dayClock: t('chart.axis.dayClock'),
      lapsDelta: t('chart.axis.lapsDelta'),
      empty: t('chart.empty'),
      captureDate: t('chart.tooltip.captureDate'),
      localTime: t('chart.tooltip.localTime'),
      hod: t('chart.tooltip.hod'),
      lapsInc: t('chart.tooltip.lapsInc'),
    }),
    [t],
  );

  // ---- the chart instance -------------------------------------------------------------------

  useEffect(() => {
    if (loading) return;
    const container = containerRef.current;
    if (!container) return;
    let cancelled = false;
    let chart: ChartInstance | null = null;
    let observer: ResizeObserver | null = null;

    // Snapping runs after ECharts has finished with the event, never inside its dispatch; its own
    // zoom action raises one more event, which then finds nothing to change.
    const snap = () => {
      if (!chart || chartRef.current !== chart) return;
      const zoom = zoomToSnap(chart.getOption());
      if (!zoom) return;
      const [start, end] = zoomHours(zoom);
      const snapped = snapZoomWindow(start, end);
      if (snapped) chart.dispatchAction({ type: 'dataZoom', startValue: snapped.start, endValue: snapped.end });
      // The window in hours, readable from outside the canvas (the window tests check it).
      else container.dataset.zoomWindow = `${start}-${end}`;
    };
    const onZoom = () => window.setTimeout(snap, 0);
    const onFinished = () => {
      if (drawingFor.current === null) return;
      markLoad('drawn', drawingFor.current);
      drawingFor.current = null;
    };

    loadChartEngine().then(
      (engine) => {
        if (cancelled) return;
        chart = engine.create(container);
        chartRef.current = chart;
        shown.current = null;
        const created = chart;
        observer = new ResizeObserver(() => fitToContainer(created, container));
        observer.observe(container);
        chart.on('datazoom', onZoom);
        chart.on('finished', onFinished);
        setChartEpoch((e) => e + 1);
      },
      (error: unknown) => console.warn(LOG_TAG, 'chart library failed to load', error),
    );

    return () => {
      cancelled = true;
      if (chartRef.current === chart) chartRef.current = null;
      shown.current = null;
      try {
        observer?.disconnect();
        chart?.off('datazoom', onZoom);
        chart?.off('finished', onFinished);
        chart?.dispose();
      } catch {
        // Disposing a chart that is half torn down already.
      }
    };
  }, [loading]);

  useEffect(() => {
    const chart = chartRef.current;
    if (!chart || loading) return;
    const input: ChartOptionInput = { drawn, yMax, pointCount: count, demo: demoPresentationMode, texts };
    // Before setOption: a small chart finishes drawing inside the call.
    if (drawnMarkFor.current !== null) {
      drawingFor.current = drawnMarkFor.current;
      drawnMarkFor.current = null;
    }
    const marking = drawingFor.current;
    // Points added at the end of the series drawn, and nothing else changed: ECharts draws only
    // those, and keeps the zoom and the legend as they are.
    const appends = appendedPoints(shown.current?.input ?? null, input);
    if (appends && shown.current) {
      try {
        for (const a of appends) chart.appendData(a);
        shown.current = { input, optionEnds: shown.current.optionEnds };
        if (marking !== null) markLoad('option', marking);
        if (appends.length === 0 && marking !== null) {
          // Nothing to draw: this load is drawn as it is.
          markLoad('drawn', marking);
          drawingFor.current = null;
        }
        return;
      } catch (error) {
        console.warn(`${LOG_TAG} setOption failed`, error);
      }
    }
    try {
      // The tooltip reads the series shown now, appended points included.
      const now: ShownChart = { input, optionEnds: input.drawn.map((s) => s.end) };
      chart.setOption(
        buildChartOption(input, () => shown.current ?? now),
        { notMerge: true },
      );
      shown.current = now;
      if (marking !== null) markLoad('option', marking);
      if (containerRef.current) containerRef.current.dataset.zoomWindow = '0-24';
      fitToContainer(chart, containerRef.current);
    } catch (error) {
      shown.current = null;
      console.warn(`${LOG_TAG} setOption failed`, error);
      return;
    }
    try {
      for (const name of hiddenRef.current) chart.dispatchAction({ type: 'legendUnSelect', name });
      fitToContainer(chart, containerRef.current);
    } catch (error) {
      console.warn(`${LOG_TAG} legend sync failed`, error);
    }
  }, [drawn, yMax, count, demoPresentationMode, texts, chartEpoch, loading]);

  useEffect(() => {
    if (!workspaceVisible) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        if (chartRef.current) fitToContainer(chartRef.current, containerRef.current);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      if (second) cancelAnimationFrame(second);
    };
  }, [workspaceVisible]);

  const toggleName = useCallback((name: string) => {
    try {
      chartRef.current?.dispatchAction({ type: 'legendToggleSelect', name });
    } catch (error) {
      console.warn(`${LOG_TAG} legend sync failed`, error);
    }
    setHiddenNames((prev) => {
      const next = new Set(prev);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });
  }, []);

  // ---- saving the image ---------------------------------------------------------------------

  const saveImage = useCallback(async () => {
    if (series === null || savingRef.current) return;
    const chart = chartRef.current;
    if (!chart) {
      await alert(t('chart.saveImageFail', { error: t('chart.saveImageNotReady') }));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      // The image shows the chart at rest: no tooltip, no point left in its hover state.
      chart.dispatchAction({ type: 'hideTip' });
      chart.dispatchAction({ type: 'downplay' });
      const url = chart.getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: '#ffffff' });
      const base64 = url.startsWith(PNG_DATA_URL_PREFIX) ? url.slice(PNG_DATA_URL_PREFIX.length).trim() : '';
      if (!base64) {
        await alert(t('chart.saveImageFail', { error: t('chart.saveImageDecodeFail') }));
        return;
      }
      const defaultFileName = `hourly-laps-scatter_${format(new Date(), 'yyyy-MM-dd_HHmmss')}.png`;
      if (isInsideApp()) {
        const path = await saveChartPngSaveAs({ pngBase64: base64, defaultFileName });
        if (path) await alert(t('export.alertSuccess', { path }));
      } else {
        downloadUrl(url, defaultFileName);
      }
    } catch (error) {
      await alert(t('chart.saveImageFail', { error: errorText(error) }));
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  }, [series, alert, t]);

  const saveButton = (
    <button
      type="button"
      onClick={() => void saveImage()}
      disabled={loading || saving}
      aria-label={t('chart.saveImageAria')}
      className={`inline-flex h-8 items-center gap-2 rounded-md px-3.5 text-[13px] font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:bg-slate-300`}
    >
      <svg
        aria-hidden="true"
        viewBox="0 0 16 16"
        className="size-3.5"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
      >
        <path
          d="M8 2v8m0 0 3-3m-3 3L5 7M2.5 11.5v1A1.5 1.5 0 0 0 4 14h8a1.5 1.5 0 0 0 1.5-1.5v-1"
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
      {saving ? t('chart.saveImageBusy') : t('chart.saveImage')}
    </button>
  );

  return (
    <section
      aria-label={t('scatter.ariaBusy')}
      aria-busy={loading}
      className={`flex flex-col gap-4 ${embedded ? 'min-h-full p-[18px]' : ''}`}
    >
      {renderFiltersBar({ disabled: loading, chartPanelTrailing: saveButton, showZeroValues, onShowZeroValuesChange })}
      <StatsBar stats={stats} loading={loading} />
      <div className="relative min-h-[420px] min-w-[320px]">
        <div
          ref={containerRef}
          role="figure"
          aria-label={t('scatter.figure', { count: series?.length ?? 0 })}
          data-testid="chart-canvas-host"
          className={`h-[420px] w-full ${loading ? 'pointer-events-none invisible' : ''}`}
        />
        {loading ? (
          <div
            role="status"
            aria-label={t('scatter.loading')}
            className="absolute inset-0 animate-pulse rounded-lg bg-slate-100"
          />
        ) : null}
      </div>
      {!loading && drawn.length > 0 ? (
        <MemoLegendList
          series={legend}
          hiddenNames={hiddenNames}
          onToggle={toggleName}
          label={t('scatter.legendGroup')}
        />
      ) : null}
    </section>
  );
}
