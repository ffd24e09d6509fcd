// The filters bar of the Chart tab ("chartPanel") and of the Export tab ("exportPage"), with its
// calendar range dialog and device picker.
import { useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { CalendarRangeDialog } from './CalendarRangeDialog';
import { DevicePickerDialog } from './DevicePickerDialog';
import { dayOf, isValidDate, pickedRangeIndexes, rangeLabel } from './day-index';
import type { ChartFilters } from './use-chart-filters';

export interface FiltersBarProps {
  filters: ChartFilters;
  presentation: 'chartPanel' | 'exportPage';
  disabled?: boolean;
  chartPanelTrailing?: ReactNode;
  showZeroValues?: boolean;
  onShowZeroValuesChange?: (value: boolean) => void;
}

const EM_DASH_SEPARATOR = ' — ';
const FULL_WIDTH_TILDE_SEPARATOR = ' ～ ';

function CalendarIcon() {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 16 16"
      className="size-3.5 shrink-0 text-slate-400"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.4"
    >
      <rect x="2" y="3" width="12" height="11" rx="1.5" />
      <path d="M2 6.5h12M5.5 1.5v3M10.5 1.5v3" strokeLinecap="round" />
    </svg>
  );
}

function ChevronDownIcon() {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 16 16"
      className="size-3.5 shrink-0 text-slate-400"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
    >
      <path d="m4 6 4 4 4-4" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

const fieldButton =
  'inline-flex h-8 items-center gap-2 rounded-md border border-slate-300 bg-white px-3 text-[13px] text-slate-700 hover:border-brand-hover focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand disabled:cursor-not-allowed disabled:bg-slate-50 disabled:text-slate-400 disabled:hover:border-slate-300';

function Captioned({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-[12px] font-medium text-slate-500">{caption}</span>
      {children}
    </div>
  );
}

export function FiltersBar({
  filters,
  presentation,
  disabled = false,
  chartPanelTrailing,
  showZeroValues = false,
  onShowZeroValuesChange,
}: FiltersBarProps) {
  const { t, locale } = useI18n();
  const [calendarOpen, setCalendarOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);

  const {
    seriesAnchorDate: anchor,
    daySpan,
    rangeDayIdxFrom,
    rangeDayIdxTo,
    deviceCatalog,
    appliedDeviceIds,
  } = filters;

  const separator = presentation === 'chartPanel' && locale === 'zh' ? FULL_WIDTH_TILDE_SEPARATOR : EM_DASH_SEPARATOR;
  const label = rangeLabel(anchor, rangeDayIdxFrom, rangeDayIdxTo, separator);
  const summary =
    deviceCatalog.length === 0
      ? '—'
      : appliedDeviceIds === null
        ? t('filters.summary.allDevices', { count: deviceCatalog.length })
        : t('filters.summary.fraction', { selected: appliedDeviceIds.length, total: deviceCatalog.length });

  const pendingStart = dayOf(anchor, rangeDayIdxFrom);
  const pendingEnd = dayOf(anchor, rangeDayIdxTo);
  const initialRange =
    isValidDate(pendingStart) && isValidDate(pendingEnd) ? { from: pendingStart, to: pendingEnd } : undefined;

  const confirmRange = (picked: { from: Date; to?: Date }) => {
    const [from, to] = pickedRangeIndexes(picked, filters.demoDateBounds, anchor, daySpan);
    filters.setRangeDayIdxFrom(from);
    filters.setRangeDayIdxTo(to);
    setCalendarOpen(false);
  };

  const confirmDevices = (ids: string[]) => {
    filters.setAppliedDeviceIds(ids.length >= deviceCatalog.length ? null : ids);
    setPickerOpen(false);
  };

  const devicesDisabled = disabled || deviceCatalog.length === 0;
  const devicesButton = (
    <button type="button" className={fieldButton} disabled={devicesDisabled} onClick={() => setPickerOpen(true)}>
      <span>{t('filters.export.filter')}</span>
      <span className="font-medium text-slate-900">{summary}</span>
    </button>
  );

  const dialogs = (
    <>
      {calendarOpen ? (
        <CalendarRangeDialog
          initial={initialRange}
          bounds={filters.demoDateBounds}
          onCancel={() => setCalendarOpen(false)}
          onConfirm={confirmRange}
        />
      ) : null}
      {pickerOpen ? (
        <DevicePickerDialog
          catalog={deviceCatalog}
          initial={appliedDeviceIds ?? deviceCatalog.map((d) => d.deviceId)}
          onCancel={() => setPickerOpen(false)}
          onConfirm={confirmDevices}
        />
      ) : null}
    </>
  );

  if (presentation === 'exportPage') {
    return (
      <div className="flex flex-col gap-5">
        <Captioned caption={t('filters.export.selectDate')}>
          <button
            type="button"
            className={`${fieldButton} w-fit`}
            disabled={disabled}
            onClick={() => setCalendarOpen(true)}
          >
            <CalendarIcon />
            <span className="tabular-nums">{label}</span>
            <CalendarIcon />
          </button>
        </Captioned>
        <Captioned caption={t('filters.export.includeDevices')}>
          <div className="flex flex-wrap gap-2">
            {devicesButton}
            <button type="button" className={fieldButton} disabled={disabled} onClick={filters.resetCalendarRange}>
              {t('filters.export.resetLastDay')}
            </button>
          </div>
        </Captioned>
        {dialogs}
      </div>
    );
  }

  return (
    <div className="flex flex-wrap items-end gap-x-5 gap-y-3">
      <Captioned caption={t('filters.chart.timeRange')}>
        <button type="button" className={fieldButton} disabled={disabled} onClick={() => setCalendarOpen(true)}>
          <CalendarIcon />
          <span className="tabular-nums">{label}</span>
          <ChevronDownIcon />
        </button>
      </Captioned>
      <Captioned caption={t('filters.chart.granularity')}>
        <button type="button" className={fieldButton} disabled title={t('filters.chart.granularityTip')}>
          <span>{t('filters.chart.hourSuffix')}</span>
          <ChevronDownIcon />
        </button>
      </Captioned>
      <Captioned caption={t('filters.chart.pickDevices')}>{devicesButton}</Captioned>
      <Captioned caption={t('filters.chart.conditions')}>
        <label className="inline-flex h-8 items-center gap-2 text-[13px] text-slate-700">
          <input
            type="checkbox"
            className="size-4 accent-brand"
            checked={showZeroValues}
            disabled={disabled || !onShowZeroValuesChange}
            onChange={(event) => onShowZeroValuesChange?.(event.target.checked)}
          />
          {t('filters.chart.showZeros')}
        </label>
      </Captioned>
      {chartPanelTrailing ? <div className="ml-auto flex items-end">{chartPanelTrailing}</div> : null}
      {dialogs}
    </div>
  );
}
