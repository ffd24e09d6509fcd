// Placeholder until the Export tab lands. The props are the ones the page shell passes.
import type { ReactNode } from 'react';
import type { DeviceRow } from '../../native/records';

export interface ExportFiltersBarSlot {
  disabled?: boolean;
}

export interface ExportPanelProps {
  /** The shared filters state (the filters feature's `useChartFilters` result). */
  filters: unknown;
  useDemoDatabase: boolean;
  demoDataReady: boolean;
  rowsForFallbackCsv: DeviceRow[];
  /** Draws the filters bar in its "exportPage" presentation. */
  renderFiltersBar: (slot: ExportFiltersBarSlot) => ReactNode;
}

export function ExportPanel(_props: ExportPanelProps) {
  return <div data-testid="export-placeholder" className="p-5 text-sm text-slate-500" />;
}
