// Placeholder until the hourly laps chart lands. The props are the ones the page shell passes.
import type { ReactNode } from 'react';

/** What the chart hands to the filters bar slot. */
export interface ChartFiltersBarSlot {
  disabled?: boolean;
  chartPanelTrailing?: ReactNode;
  showZeroValues?: boolean;
  onShowZeroValuesChange?: (value: boolean) => void;
}

export interface HourlyLapsScatterChartProps {
  embedded?: boolean;
  workspaceVisible?: boolean;
  liveChartInvalidateKey?: string;
  demoPresentationMode?: boolean;
  allowExitDemo?: boolean;
  onDemoPresentationModeChange?: (value: boolean) => void;
  /** The shared filters state (the filters feature's `useChartFilters` result). */
  filters: unknown;
  /** Draws the filters bar in its "chartPanel" presentation. */
  renderFiltersBar: (slot: ChartFiltersBarSlot) => ReactNode;
}

export function HourlyLapsScatterChart(_props: HourlyLapsScatterChartProps) {
  return <div data-testid="chart-placeholder" className="p-5 text-sm text-slate-500" />;
}
