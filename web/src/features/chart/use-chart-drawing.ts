// The chart instance: loading the engine, the option or the appended points for what shows, the
// fit to its container, the zoom snapping and the timing marks of each drawing.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { useI18n } from '../../i18n';
import { snapZoomWindow, type MappedSeries } from './chart-data';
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

export interface ChartDrawingInput {
  /** No series loaded yet: no chart instance. */
  loading: boolean;
  drawn: MappedSeries[];
  yMax: number;
  pointCount: number;
  demo: boolean;
  /** The legend names the user hid, which a new option hides again. */
  hiddenNames: ReadonlySet<string>;
  workspaceVisible: boolean;
  /** The load whose reply the next drawing shows; the drawing takes it. */
  drawnMarkFor: MutableRefObject<number | null>;
}

export function useChartDrawing({
  loading,
  drawn,
  yMax,
  pointCount: count,
  demo,
  hiddenNames,
  workspaceVisible,
  drawnMarkFor,
}: ChartDrawingInput) {
  const { t } = useI18n();
  const hiddenRef = useRef(hiddenNames);
  hiddenRef.current = hiddenNames;
  const chartRef = useRef<ChartInstance | null>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const [chartEpoch, setChartEpoch] = useState(0);
  // What the chart instance shows: the input of its last option and the points appended since.
  const shown = useRef<ShownChart | null>(null);
  // The load whose drawing is under way.
  const drawingFor = useRef<number | null>(null);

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
    const input: ChartOptionInput = { drawn, yMax, pointCount: count, demo, texts };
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
  }, [drawn, yMax, count, demo, texts, chartEpoch, loading, drawnMarkFor]);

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

  /** Shows or hides a legend name in the chart. */
  const toggleLegend = useCallback((name: string) => {
    try {
      chartRef.current?.dispatchAction({ type: 'legendToggleSelect', name });
    } catch (error) {
      console.warn(`${LOG_TAG} legend sync failed`, error);
    }
  }, []);

  return { containerRef, chartRef, toggleLegend };
}
