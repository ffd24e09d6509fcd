// Stands in for the charting library in Vitest (jsdom has no canvas): every chart the page creates
// records its options and actions, and a test can drag its zoom as the slider would.
import type { EChartsCoreOption } from 'echarts/core';
import type { ChartEngine, ChartInstance } from '../features/chart/chart-instance';
import { APPENDED_SERIES_PREFIX } from '../features/chart/chart-option';

type Zoom = { start: number; end: number };

export class FakeChart implements ChartInstance {
  readonly options: EChartsCoreOption[] = [];
  readonly actions: Record<string, unknown>[] = [];
  resizes = 0;
  disposed = false;
  dataUrl = 'data:image/png;base64,iVBORw0KGgo=';
  dataUrlRequests: unknown[] = [];
  /** The zoom window in hours. */
  zoom: Zoom = { start: 0, end: 24 };
  private readonly zoomListeners = new Set<() => void>();

  constructor(readonly container: HTMLElement) {}

  get option(): Record<string, unknown> {
    return (this.options[this.options.length - 1] ?? {}) as Record<string, unknown>;
  }

  setOption(option: EChartsCoreOption): void {
    this.options.push(option);
    this.appended = [];
    this.zoom = { start: 0, end: 24 };
  }

  /** The points appended to the current option, in order. */
  appended: { seriesIndex: number; data: [number, number][] }[] = [];

  appendData(params: { seriesIndex: number; data: [number, number][] }): void {
    const series = (this.option.series as unknown[] | undefined) ?? [];
    if (!(params.seriesIndex >= 0 && params.seriesIndex < series.length)) throw new Error('no such series');
    this.appended.push(params);
  }

  /**
   * What each device's series show, as [name, flat points]: its points given with the option, then
   * those of its series of appended points (same name, id prefixed), with what was appended to it.
   */
  shownSeries(): [string, Float64Array][] {
    const series =
      (this.option.series as { id?: string; name: string; data: Float64Array | [number, number][] }[] | undefined) ??
      [];
    const flat = (i: number) => {
      const given = series[i].data;
      const parts: number[][] = [
        Array.from(given instanceof Float64Array ? given : (given as [number, number][]).flat()),
      ];
      for (const a of this.appended) if (a.seriesIndex === i) parts.push(a.data.flat());
      return parts.flat();
    };
    const devices = series
      .map((s, i) => [s, i] as const)
      .filter(([s]) => !String(s.id ?? '').startsWith(APPENDED_SERIES_PREFIX));
    return devices.map(([s, i]) => {
      const extra = series.findIndex((o) => o.id === `${APPENDED_SERIES_PREFIX}${s.id}`);
      return [s.name, new Float64Array([...flat(i), ...(extra >= 0 ? flat(extra) : [])])];
    });
  }

  getOption(): Record<string, unknown> {
    const zooms = (this.option.dataZoom as Record<string, unknown>[] | undefined) ?? [];
    return {
      dataZoom: zooms.map((z) => ({
        ...z,
        startValue: this.zoom.start,
        endValue: this.zoom.end,
        start: (this.zoom.start / 24) * 100,
        end: (this.zoom.end / 24) * 100,
      })),
    };
  }

  resize(): void {
    this.resizes++;
    this.size = { width: this.container.clientWidth, height: this.container.clientHeight };
  }

  /** The size the chart last drew at; -1 before its first drawing. */
  size = { width: -1, height: -1 };

  getWidth(): number {
    return this.size.width;
  }

  getHeight(): number {
    return this.size.height;
  }

  dispatchAction(action: Record<string, unknown>): void {
    this.actions.push(action);
    if (action.type === 'dataZoom') {
      this.zoom = { start: action.startValue as number, end: action.endValue as number };
      this.emitZoom();
    }
  }

  on(event: 'datazoom' | 'finished', handler: () => void): void {
    if (event === 'datazoom') this.zoomListeners.add(handler);
  }

  off(event: 'datazoom' | 'finished', handler?: () => void): void {
    if (event !== 'datazoom') return;
    if (handler) this.zoomListeners.delete(handler);
    else this.zoomListeners.clear();
  }

  getDataURL(opts: unknown): string {
    this.dataUrlRequests.push(opts);
    return this.dataUrl;
  }

  dispose(): void {
    this.disposed = true;
    this.zoomListeners.clear();
  }

  /** What a released slider drag does: the window changes and the zoom event fires. */
  dragZoom(start: number, end: number): void {
    this.zoom = { start, end };
    this.emitZoom();
  }

  private emitZoom(): void {
    for (const l of [...this.zoomListeners]) l();
  }
}

export const fakeCharts: FakeChart[] = [];

export const engine: ChartEngine = {
  create(container) {
    const chart = new FakeChart(container);
    fakeCharts.push(chart);
    return chart;
  },
};

export function latestFakeChart(): FakeChart | undefined {
  return fakeCharts.filter((c) => !c.disposed).at(-1);
}
