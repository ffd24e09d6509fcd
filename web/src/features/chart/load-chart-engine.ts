import type { ChartEngine } from './chart-instance';

let pending: Promise<ChartEngine> | null = null;

/**
 * The charting library, loaded once when the first chart is created. The build keeps it inside
 * the one page document but evaluates it only here, so start-up does not pay for it.
 */
export function loadChartEngine(): Promise<ChartEngine> {
  // Started from a resolved promise, so that even a synchronous failure of the loader rejects.
  pending ??= Promise.resolve()
    .then(() => import('./chart-engine'))
    .then(
      (m) => m.engine,
      (error: unknown) => {
        pending = null;
        throw error;
      },
    );
  return pending;
}
