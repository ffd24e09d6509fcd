import { ScatterChart } from 'echarts/charts';
import { DataZoomInsideComponent, DataZoomSliderComponent } from 'echarts/components';
import { describe, expect, it } from 'vitest';
import { scatterOnOneLayer, zoomWithoutRefilterOnAppend, type Install } from './echarts-patches';

// A registry that takes whatever the library's installers register and keeps the processors and
// series models; any other part of it (constants, other register calls) is a callable stand-in.
function recordingRegistry() {
  const processors: unknown[] = [];
  const models: { prototype: { getZLevelKey(): string } }[] = [];
  const anything: unknown = new Proxy(function () {}, {
    get: (_target, key) => (key === Symbol.toPrimitive ? () => 0 : anything),
    apply: () => undefined,
  });
  const registry = new Proxy(
    {},
    {
      get: (_target, key) => {
        if (key === 'registerProcessor') return (_priority: unknown, processor?: unknown) => processors.push(processor);
        if (key === 'registerSeriesModel') return (model: (typeof models)[number]) => models.push(model);
        return anything;
      },
    },
  );
  return { registry: registry as Parameters<Install>[0], processors, models };
}

describe('the chart library as this chart registers it', () => {
  it("registers the zooms' data step so that appended points leave it as it is", () => {
    const { registry, processors } = recordingRegistry();
    zoomWithoutRefilterOnAppend(DataZoomInsideComponent as unknown as Install)(registry);
    zoomWithoutRefilterOnAppend(DataZoomSliderComponent as unknown as Install)(registry);
    // The library's step carries the flag (true as it ships): a version without it would make the
    // change a silent no-op, and this fails.
    const steps = processors.filter(
      (p): p is { dirtyOnOverallProgress: boolean; overallReset?: unknown } =>
        !!p && typeof p === 'object' && 'dirtyOnOverallProgress' in p,
    );
    expect(new Set(steps).size).toBe(1);
    expect(steps[0].dirtyOnOverallProgress).toBe(false);
    // Everything else the step does stays.
    expect(typeof steps[0].overallReset).toBe('function');
  });

  it('registers the scatter series on the layer every other series is drawn on', () => {
    const { registry, models } = recordingRegistry();
    scatterOnOneLayer(ScatterChart as unknown as Install)(registry);
    expect(models).toHaveLength(1);
    const series = Object.create(models[0].prototype) as { getZLevelKey(): string };
    expect(series.getZLevelKey()).toBe('');
  });
});
