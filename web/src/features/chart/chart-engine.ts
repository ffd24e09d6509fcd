// The charting library with only what the hourly laps chart draws. This module is loaded when the
// first chart is created, never at start-up (see load-chart-engine.ts).
// The library's `use` registers parts; it is no React hook.
import { getInstanceByDom, init, use as registerParts } from 'echarts/core';
import { ScatterChart } from 'echarts/charts';
import {
  DataZoomInsideComponent,
  DataZoomSliderComponent,
  GraphicComponent,
  GridSimpleComponent,
  LegendPlainComponent,
  TooltipComponent,
} from 'echarts/components';
import { CanvasRenderer } from 'echarts/renderers';
import type { ChartEngine } from './chart-instance';
import { scatterOnOneLayer, zoomWithoutRefilterOnAppend, type Install } from './echarts-patches';

registerParts([
  scatterOnOneLayer(ScatterChart as unknown as Install) as unknown as typeof ScatterChart,
  GridSimpleComponent,
  TooltipComponent,
  LegendPlainComponent,
  zoomWithoutRefilterOnAppend(
    DataZoomInsideComponent as unknown as Install,
  ) as unknown as typeof DataZoomInsideComponent,
  zoomWithoutRefilterOnAppend(
    DataZoomSliderComponent as unknown as Install,
  ) as unknown as typeof DataZoomSliderComponent,
  GraphicComponent,
  CanvasRenderer,
]);

export const engine: ChartEngine = {
  create(container) {
    // A chart left on the element (a remount inside one frame) would keep its own listeners.
    getInstanceByDom(container)?.dispose();
    return init(container, undefined, { renderer: 'canvas' });
  },
};
