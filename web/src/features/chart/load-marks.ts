// User Timing marks of every chart load: when it started, when the store's reply reached the page
// (with what it asked for and how many points came), when its option or its appended points were
// handed to ECharts (the page's own work done) and when ECharts had finished drawing them
// (progressive chunks and the entry animation included). Reading them costs nothing unless someone
// asks (the chart benchmark and the window tests do); they never hold more than the last few loads.
const PREFIX = 'tallymere:chart-';
const KEEP = 20;

export type LoadMark = 'load' | 'reply' | 'option' | 'drawn';

/** What a reply mark tells: the cursor asked for (null: everything) and the points that came. */
export interface ReplyDetail {
  afterId: number | null;
  points: number;
}

export function markLoad(kind: LoadMark, load: number, detail?: ReplyDetail): void {
  if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  try {
    performance.mark(`${PREFIX}${kind}:${load}`, detail ? { detail } : undefined);
    if (kind === 'load' && load > KEEP) {
      for (const k of ['load', 'reply', 'option', 'drawn']) performance.clearMarks(`${PREFIX}${k}:${load - KEEP}`);
    }
  } catch {
    // Timing is a diagnostic: it never stops a load.
  }
}
