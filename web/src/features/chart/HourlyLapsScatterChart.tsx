// The Chart tab: every stored sample as a point, x its local time of day, y the laps it added.
import { memo, useCallback, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { PRIMARY_BUTTON } from '../../ui/button-styles';
import { LegendList } from './LegendList';
import { StatsBar } from './StatsBar';
import { useSaveChartImage } from './save-chart-image';
import { useChartColumns, type ChartFiltersInput } from './use-chart-columns';
import { useChartDrawing } from './use-chart-drawing';
import { useChartSeries } from './use-chart-series';

export type { ChartFiltersInput } from './use-chart-columns';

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
  /** Changes at every sampling tick: the chart adds the samples stored since its last read. */
  liveChartInvalidateKey?: string;
  /**
   * Changes where the stored samples may have shrunk or changed under the chart (a clear, a
   * device hidden or shown again, a new name): the chart loads every sample again.
   */
  liveChartReloadKey?: string;
  demoPresentationMode?: boolean;
  allowExitDemo?: boolean;
  onDemoPresentationModeChange?: (value: boolean) => void;
  /**
   * Told the loaded devices with their stored names, as one text, whenever they change: a name the
   * store saved shows here first (the page reloads the filters' device list on it).
   */
  onStoredDevicesChange?: (key: string) => void;
  filters: ChartFiltersInput;
  /** Draws the filters bar in its "chartPanel" presentation. */
  renderFiltersBar: (slot: ChartFiltersBarSlot) => ReactNode;
}

const MemoLegendList = memo(LegendList);

export function HourlyLapsScatterChart({
  embedded = false,
  workspaceVisible = true,
  liveChartInvalidateKey = '',
  liveChartReloadKey = '',
  demoPresentationMode = false,
  allowExitDemo = true,
  onDemoPresentationModeChange,
  onStoredDevicesChange,
  filters,
  renderFiltersBar,
}: HourlyLapsScatterChartProps) {
  const { t } = useI18n();
  const { series, showZeroValues, onShowZeroValuesChange, drawnMarkFor } = useChartColumns({
    demoPresentationMode,
    allowExitDemo,
    liveChartInvalidateKey,
    liveChartReloadKey,
    onDemoPresentationModeChange,
    onStoredDevicesChange,
    filters,
  });
  const loading = series === null;
  const { count, yMax, drawn, legend, hiddenNames, toggleHidden, stats } = useChartSeries(
    series,
    filters.rangeDayIdxFrom,
    filters.rangeDayIdxTo,
  );
  const { containerRef, chartRef, toggleLegend } = useChartDrawing({
    loading,
    drawn,
    yMax,
    pointCount: count,
    demo: demoPresentationMode,
    hiddenNames,
    workspaceVisible,
    drawnMarkFor,
  });
  const { saving, saveImage } = useSaveChartImage(!loading, chartRef);

  const toggleName = useCallback(
    (name: string) => {
      toggleLegend(name);
      toggleHidden(name);
    },
    [toggleLegend, toggleHidden],
  );

  const saveButton = (
    <button
      type="button"
      onClick={() => void saveImage()}
      disabled={loading || saving}
      aria-label={t('chart.saveImageAria')}
      className={`inline-flex h-8 items-center gap-2 rounded-md px-3.5 text-[13px] font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:bg-slate-300`}
    >
      <svg
        aria-hidden="true"
        viewBox="0 0 16 16"
        className="size-3.5"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
      >
        <path
          d="M8 2v8m0 0 3-3m-3 3L5 7M2.5 11.5v1A1.5 1.5 0 0 0 4 14h8a1.5 1.5 0 0 0 1.5-1.5v-1"
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
      {saving ? t('chart.saveImageBusy') : t('chart.saveImage')}
    </button>
  );

  return (
    <section
      aria-label={t('scatter.ariaBusy')}
      aria-busy={loading}
      className={`flex flex-col gap-4 ${embedded ? 'min-h-full p-[18px]' : ''}`}
    >
      {renderFiltersBar({ disabled: loading, chartPanelTrailing: saveButton, showZeroValues, onShowZeroValuesChange })}
      <StatsBar stats={stats} loading={loading} />
      <div className="relative min-h-[420px] min-w-[320px]">
        <div
          ref={containerRef}
          role="figure"
          aria-label={t('scatter.figure', { count: series?.length ?? 0 })}
          data-testid="chart-canvas-host"
          className={`h-[420px] w-full ${loading ? 'pointer-events-none invisible' : ''}`}
        />
        {loading ? (
          <div
            role="status"
            aria-label={t('scatter.loading')}
            className="absolute inset-0 animate-pulse rounded-lg bg-slate-100"
          />
        ) : null}
      </div>
      {!loading && drawn.length > 0 ? (
        <MemoLegendList
          series={legend}
          hiddenNames={hiddenNames}
          onToggle={toggleName}
          label={t('scatter.legendGroup')}
        />
      ) : null}
    </section>
  );
}
