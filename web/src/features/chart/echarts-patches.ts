// Two small changes to how the chart library registers its parts, made at registration through a
// wrapped registry, so that the library's own files stay as they ship.

export type Install = (registers: Registers) => void;
interface Registers {
  registerProcessor(priority: unknown, processor?: unknown): void;
  registerSeriesModel(model: { prototype: object }): void;
}

// The registry seen by both zooms, and the zoom step's copy: their shared part registers once, on
// the registry object it is given.
const wrappedRegistries = new WeakMap<Registers, Registers>();
const relaxedSteps = new WeakMap<object, object>();

function relax(processor: unknown): unknown {
  if (!processor || typeof processor !== 'object' || !('dirtyOnOverallProgress' in processor)) return processor;
  let copy = relaxedSteps.get(processor);
  if (!copy) relaxedSteps.set(processor, (copy = { ...processor, dirtyOnOverallProgress: false }));
  return copy;
}

/**
 * A zoom whose data step does not run again when points are appended. As the library ships it,
 * every appendData marks that step dirty and, behind it, every series of the chart is processed and
 * drawn again; but the zooms here never filter points (filter mode "none") on axes of fixed
 * extents, so appended points change nothing it computes, and ECharts can draw only the new ones.
 */
export function zoomWithoutRefilterOnAppend(install: Install): Install {
  return (registers) => {
    let r = wrappedRegistries.get(registers);
    if (!r) {
      r = Object.create(registers, {
        registerProcessor: {
          value: (priority: unknown, processor?: unknown) => registers.registerProcessor(priority, relax(processor)),
        },
      }) as Registers;
      wrappedRegistries.set(registers, r);
    }
    install(r);
  };
}

/**
 * The scatter series drawn progressively on one layer. The library gives each such series a canvas
 * of its own, so that a series of few points is not covered by one of many drawn later; with a
 * hundred devices that is a hundred canvases the size of the chart, and every frame of a
 * progressive drawing composites them all. The devices' points share a layer instead, as every
 * other series type of the library does.
 */
export function scatterOnOneLayer(install: Install): Install {
  return (registers) =>
    install(
      Object.create(registers, {
        registerSeriesModel: {
          value: (model: { prototype: { getZLevelKey?: () => string } }) => {
            model.prototype.getZLevelKey = () => '';
            registers.registerSeriesModel(model);
          },
        },
      }) as Registers,
    );
}
