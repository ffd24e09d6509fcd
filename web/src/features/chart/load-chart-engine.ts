import type { ChartEngine } from './chart-instance';

let pending: Promise<ChartEngine> | null = null;

const MODULE_DATA_URL_PREFIX = 'data:text/javascript;charset=utf-8,';

/**
 * The built page carries the chart library as text (the build's "virtual:chart-engine-source")
 * and evaluates it here, as a module of its own, on first use: inside the one page document, yet
 * free at start-up. The development server and the tests import the module itself.
 */
async function importEngine(): Promise<{ engine: ChartEngine }> {
  if (import.meta.env.PROD) {
    const { default: source } = await import('virtual:chart-engine-source');
    return import(/* @vite-ignore */ MODULE_DATA_URL_PREFIX + encodeURIComponent(source));
  }
  return import('./chart-engine');
}

/** The charting library, loaded once when the first chart is created. */
export function loadChartEngine(): Promise<ChartEngine> {
  pending ??= importEngine().then(
    (m) => m.engine,
    (error: unknown) => {
      pending = null;
      throw error;
    },
  );
  return pending;
}
