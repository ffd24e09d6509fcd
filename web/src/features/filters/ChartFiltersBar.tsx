// Placeholder until the filters bar lands. The page shell renders it for the chart ("chartPanel")
// and the Export tab ("exportPage") through their `renderFiltersBar` slots.
import type { ReactNode } from 'react';
import type { ChartFilters } from './use-chart-filters';

export interface ChartFiltersBarProps {
  filters: ChartFilters;
  presentation: 'chartPanel' | 'exportPage';
  disabled?: boolean;
  chartPanelTrailing?: ReactNode;
  showZeroValues?: boolean;
  onShowZeroValuesChange?: (value: boolean) => void;
}

export function ChartFiltersBar({ chartPanelTrailing }: ChartFiltersBarProps) {
  return <div data-testid="filters-placeholder">{chartPanelTrailing}</div>;
}
