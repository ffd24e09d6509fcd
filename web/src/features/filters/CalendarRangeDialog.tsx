import { useState } from 'react';
import { DayPicker, type DateRange } from 'react-day-picker';
// The picker's own locales: date-fns's, with its accessible labels (days, month grid, navigation).
import { enUS, zhCN } from 'react-day-picker/locale';
import 'react-day-picker/style.css';
import { useI18n } from '../../i18n';
import { FilterDialog, primaryButton, secondaryButton } from './FilterDialog';

export const CALENDAR_TITLE_ID = 'chart-calendar-range-title';

export interface CalendarRangeDialogProps {
  initial: { from: Date; to: Date } | undefined;
  bounds: { start: Date; end: Date };
  onCancel: () => void;
  onConfirm: (range: { from: Date; to?: Date }) => void;
}

export function CalendarRangeDialog({ initial, bounds, onCancel, onConfirm }: CalendarRangeDialogProps) {
  const { t, locale } = useI18n();
  const [pending, setPending] = useState<DateRange | undefined>(initial);

  const chinese = locale === 'zh';
  const from = pending?.from;
  return (
    <FilterDialog
      titleId={CALENDAR_TITLE_ID}
      title={t('filters.cal.title')}
      onDismiss={onCancel}
      onEscape={onCancel}
      panelClassName="max-h-[min(90vh,520px)] w-fit max-w-[min(28rem,calc(100vw-2rem))]"
      footer={
        <>
          <button type="button" className={secondaryButton} onClick={onCancel}>
            {t('filters.modal.cancel')}
          </button>
          <button
            type="button"
            className={primaryButton}
            disabled={!from}
            onClick={() => from && onConfirm({ from, to: pending?.to })}
          >
            {t('filters.modal.confirm')}
          </button>
        </>
      }
    >
      <DayPicker
        mode="range"
        className="export-daypicker"
        locale={chinese ? zhCN : enUS}
        weekStartsOn={chinese ? 1 : 0}
        selected={pending}
        onSelect={setPending}
        defaultMonth={pending?.from ?? bounds.start}
        disabled={[{ before: bounds.start }, { after: bounds.end }]}
      />
    </FilterDialog>
  );
}
