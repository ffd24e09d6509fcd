// Placeholder until the chart and export filters land: the shared filters state that the page shell
// creates and hands to the chart and the Export tab.

export interface ChartFiltersOptions {
  demoPresentationMode: boolean;
  liveChartInvalidateKey: string;
}

// The full filters state replaces this record.
export type ChartFilters = Readonly<Record<string, unknown>>;

const EMPTY: ChartFilters = {};

export function useChartFilters(_options: ChartFiltersOptions): ChartFilters {
  return EMPTY;
}
