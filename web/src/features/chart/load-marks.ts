// User Timing marks of every chart load: when it started, when the store's reply reached the page,
// when its option was handed to ECharts (the page's own work done) and when ECharts had finished
// drawing it (progressive chunks and the entry animation included). Reading them costs nothing unless someone asks (the chart
// benchmark does); they never hold more than the last few loads.
const PREFIX = 'tallymere:chart-';
const KEEP = 20;

export type LoadMark = 'load' | 'reply' | 'option' | 'drawn';

export function markLoad(kind: LoadMark, load: number): void {
  if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  try {
    performance.mark(`${PREFIX}${kind}:${load}`);
    if (kind === 'load' && load > KEEP) {
      for (const k of ['load', 'reply', 'option', 'drawn']) performance.clearMarks(`${PREFIX}${k}:${load - KEEP}`);
    }
  } catch {
    // Timing is a diagnostic: it never stops a load.
  }
}
