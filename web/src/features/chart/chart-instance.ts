// What the chart component uses of a chart instance: the seam between the component and the
// charting library, which tests replace.
import type { EChartsCoreOption } from 'echarts/core';

export interface ChartInstance {
  setOption(option: EChartsCoreOption, opts: { notMerge: boolean }): void;
  /** Adds points at the end of a series of the current option and draws only that series. */
  appendData(params: { seriesIndex: number; data: [number, number][] }): void;
  getOption(): Record<string, unknown>;
  resize(): void;
  getWidth(): number;
  getHeight(): number;
  dispatchAction(action: Record<string, unknown>): void;
  on(event: 'datazoom' | 'finished', handler: () => void): void;
  off(event: 'datazoom' | 'finished', handler?: () => void): void;
  getDataURL(opts: { type: 'png'; pixelRatio: number; backgroundColor: string }): string;
  dispose(): void;
}

export interface ChartEngine {
  create(container: HTMLElement): ChartInstance;
}
