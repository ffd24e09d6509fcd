// The ECharts option of the hourly laps chart, and what a sampling tick adds to one already drawn.
import type { EChartsCoreOption } from 'echarts/core';
import { escapeHtml, HourOfDayCache, hourOfDay, hourText, localDateKey, localTimeText, type MappedSeries } from './chart-data';

export const LARGE_MODE_ABOVE = 20_000;
export const LARGE_THRESHOLD = 4_000;
export const PROGRESSIVE_CHUNK = 5_000;
/** The entry animation only for small charts: above this it costs more than it shows. */
export const ANIMATION_BELOW = 3_000;

/** Point opacity, lowered in tiers as points pile up. */
export function pointOpacity(demo: boolean, count: number): number {
  if (demo) return count > 30_000 ? 0.48 : count > 14_000 ? 0.58 : 0.72;
  return count > 55_000 ? 0.35 : count > 24_000 ? 0.45 : 0.62;
}

/**
 * A series colour as ECharts reads it. It derives the colour of a point under the pointer from the
 * series colour with a parser of its own, which knows hsl() only with commas: given the
 * space-separated form, a hovered point is drawn without fill, on screen and in the saved image.
 */
export function chartColor(color: string): string {
  const m = /^hsl\(\s*([^\s,()/]+)\s+([^\s,()/]+)\s+([^\s,()/]+)\s*\)$/.exec(color);
  return m ? `hsl(${m[1]}, ${m[2]}, ${m[3]})` : color;
}

/**
 * The top of the empty chart's text, which sits between two split lines rather than on one: with
 * no point the y axis runs from 0 to 80 in steps of 20, and the text is centred between the lines
 * of 20 and 40 laps (the 32 px grid top plus 5/8 of the 296 px plot, less half the text's height).
 */
export const EMPTY_TEXT_TOP_PX = 210;

export interface ChartTexts {
  dayClock: string;
  lapsDelta: string;
  empty: string;
  captureDate: string;
  localTime: string;
  hod: string;
  lapsInc: string;
}

export interface ChartOptionInput {
  drawn: readonly MappedSeries[];
  yMax: number;
  pointCount: number;
  demo: boolean;
  texts: ChartTexts;
}

interface TooltipParams {
  componentType?: string;
  seriesType?: string;
  seriesIndex?: number;
  dataIndex?: number;
}

/**
 * The tooltip of one point. The point's texts are looked up here from the drawn series rather
 * than carried in every datum: a datum stays a bare [hour, laps] pair, which large mode needs and
 * which keeps a million points cheap.
 */
export function tooltipText(drawn: readonly MappedSeries[], texts: ChartTexts, params: TooltipParams): string {
  if (params.componentType !== 'series' || params.seriesIndex === undefined || params.dataIndex === undefined) {
    return '';
  }
  const series = drawn[params.seriesIndex];
  const i = series ? series.start + params.dataIndex : -1;
  if (!series || params.dataIndex < 0 || i >= series.end) return '';
  const at = series.capturedAtMs[i];
  return [
    `<span style="font-weight:600">${escapeHtml(series.name)}</span>`,
    `${escapeHtml(texts.captureDate)}: ${escapeHtml(localDateKey(at))}`,
    `${escapeHtml(texts.localTime)}: <b>${escapeHtml(localTimeText(at))}</b>`,
    `${escapeHtml(texts.hod)}: ${hourText(hourOfDay(at))}`,
    `${escapeHtml(texts.lapsInc)}: <b>${escapeHtml(String(series.laps[i]))}</b>`,
  ].join('<br/>');
}

/** Flat [hour, laps, hour, laps, ...] of the series' points from its point `from` on. */
export function pointPairs(series: MappedSeries, from = series.start): Float64Array {
  const n = Math.max(0, series.end - from);
  const out = new Float64Array(n * 2);
  const hours = new HourOfDayCache();
  for (let k = 0; k < n; k++) {
    out[2 * k] = hours.of(series.capturedAtMs[from + k]);
    out[2 * k + 1] = series.laps[from + k];
  }
  return out;
}

/** The drawing settings that follow from the point count. */
export function chartStyle(demo: boolean, pointCount: number) {
  const large = pointCount > LARGE_MODE_ABOVE;
  return { large, symbolSize: large ? 6 : 8, opacity: pointOpacity(demo, pointCount), animation: pointCount < ANIMATION_BELOW };
}

/**
 * What to append to a chart drawn from `drawnFrom` to show `next`: for each series that gained
 * points, those points. Null when `next` differs in anything but points added at the end of the
 * same series, or in the drawing settings: the chart then takes a whole new option.
 */
export function appendedPoints(
  drawnFrom: ChartOptionInput | null,
  next: ChartOptionInput,
): { seriesIndex: number; data: Float64Array }[] | null {
  if (!drawnFrom || drawnFrom.texts !== next.texts || drawnFrom.demo !== next.demo || drawnFrom.yMax !== next.yMax) {
    return null;
  }
  const a = chartStyle(drawnFrom.demo, drawnFrom.pointCount);
  const b = chartStyle(next.demo, next.pointCount);
  if (a.large !== b.large || a.opacity !== b.opacity || a.animation !== b.animation) return null;
  if (drawnFrom.drawn.length !== next.drawn.length) return null;
  const out: { seriesIndex: number; data: Float64Array }[] = [];
  for (let i = 0; i < next.drawn.length; i++) {
    const was = drawnFrom.drawn[i];
    const is = next.drawn[i];
    if (was.deviceId !== is.deviceId || was.name !== is.name || was.color !== is.color) return null;
    if (was.source !== is.source || was.start !== is.start || is.end < was.end) return null;
    if (is.end > was.end) out.push({ seriesIndex: i, data: pointPairs(is, was.end) });
  }
  return out;
}

/** `tooltipSeries` gives the series as shown when a tooltip opens, with the points appended since. */
export function buildChartOption(
  { drawn, yMax, pointCount, demo, texts }: ChartOptionInput,
  tooltipSeries: () => readonly MappedSeries[] = () => drawn,
): EChartsCoreOption {
  const { large, symbolSize, opacity, animation } = chartStyle(demo, pointCount);
  const names = drawn.map((s) => s.name).filter((n) => n !== '');
  const option: EChartsCoreOption = {
    animation,
    grid: { left: 56, right: 20, top: 32, bottom: 92 },
    tooltip: {
      trigger: 'item',
      confine: true,
      appendToBody: false,
      transitionDuration: 0,
      formatter: (params: TooltipParams) => tooltipText(tooltipSeries(), texts, params),
    },
    xAxis: {
      type: 'value',
      min: 0,
      max: 24,
      boundaryGap: false,
      name: texts.dayClock,
      nameLocation: 'middle',
      nameGap: 36,
      splitLine: { show: true, lineStyle: { color: '#e2e8f0' } },
      axisLabel: { formatter: (value: number) => hourText(value) },
      axisTick: { alignWithLabel: true },
    },
    yAxis: {
      type: 'value',
      min: 0,
      max: yMax,
      name: texts.lapsDelta,
      nameLocation: 'middle',
      nameGap: 40,
      splitLine: { show: true, lineStyle: { color: '#e2e8f0' } },
      // The top label (the y maximum, rarely a round number) is left out when it would crowd the
      // label of the tick below it: labels keep 2 px above and below them clear.
      axisLabel: { hideOverlap: true, textMargin: [2, 3] },
    },
    // Hours as values: start and end of a data zoom are percentages of the axis.
    dataZoom: [
      { id: 'innerX', type: 'inside', xAxisIndex: 0, filterMode: 'none', startValue: 0, endValue: 24 },
      {
        id: 'sliderX',
        type: 'slider',
        xAxisIndex: 0,
        filterMode: 'none',
        startValue: 0,
        endValue: 24,
        bottom: 12,
        height: 26,
        brushSelect: false,
        realtime: false,
        showDetail: false,
        // A line through scatter points in x order would draw nothing meaningful.
        showDataShadow: false,
        emphasis: { handleLabel: { show: false } },
      },
    ],
    series: drawn.map((s) => ({
      name: s.name,
      type: 'scatter',
      symbolSize,
      itemStyle: { color: s.color, opacity },
      large,
      largeThreshold: LARGE_THRESHOLD,
      progressive: PROGRESSIVE_CHUNK,
      // Flat [hour, laps, hour, laps, ...]: ECharts stores a typed array as it is, without
      // walking a million small arrays.
      data: pointPairs(s),
    })),
    graphic:
      pointCount === 0
        ? [
            {
              type: 'text',
              left: 'center',
              top: EMPTY_TEXT_TOP_PX,
              silent: true,
              style: { text: texts.empty, fill: '#94a3b8', font: '13px system-ui,sans-serif' },
            },
          ]
        : [],
  };
  for (const series of option.series as { itemStyle: { color: string } }[]) {
    series.itemStyle.color = chartColor(series.itemStyle.color);
  }
  if (drawn.length > 0) option.legend = { show: false, selectedMode: true, data: names };
  return option;
}
