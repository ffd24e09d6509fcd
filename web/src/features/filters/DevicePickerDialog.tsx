import { useState } from 'react';
import type { SampleDevice } from '../../native/records';
import { useI18n } from '../../i18n';
import { FilterDialog, primaryButton, secondaryButton } from './FilterDialog';

export const DEVICE_TITLE_ID = 'chart-device-filter-title';

export interface DevicePickerDialogProps {
  catalog: SampleDevice[];
  initial: string[];
  onCancel: () => void;
  onConfirm: (ids: string[]) => void;
}

export function DevicePickerDialog({ catalog, initial, onCancel, onConfirm }: DevicePickerDialogProps) {
  const { t } = useI18n();
  const [pending, setPending] = useState<Set<string>>(() => new Set(initial));

  const toggle = (id: string) =>
    setPending((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <FilterDialog
      titleId={DEVICE_TITLE_ID}
      title={t('filters.modal.deviceTitle')}
      onDismiss={onCancel}
      panelClassName="max-h-[min(90vh,520px)] w-full max-w-[28rem]"
      footer={
        <>
          <button type="button" className={secondaryButton} onClick={onCancel}>
            {t('filters.modal.cancel')}
          </button>
          <button
            type="button"
            className={primaryButton}
            disabled={pending.size === 0}
            onClick={() => onConfirm([...pending])}
          >
            {t('filters.modal.confirm')}
          </button>
        </>
      }
    >
      <p className="mb-3 text-[13px] text-slate-500">{t('filters.modal.deviceDesc')}</p>
      <div className="mb-2 flex gap-2">
        <button
          type="button"
          className="rounded border border-slate-300 px-2.5 py-1 text-[12px] text-slate-700 hover:bg-slate-50"
          onClick={() => setPending(new Set(catalog.map((d) => d.deviceId)))}
        >
          {t('filters.modal.selectAll')}
        </button>
        <button
          type="button"
          className="rounded border border-slate-300 px-2.5 py-1 text-[12px] text-slate-700 hover:bg-slate-50"
          onClick={() => setPending(new Set())}
        >
          {t('filters.modal.clearChosen')}
        </button>
      </div>
      <ul className="max-h-[266px] overflow-y-auto rounded-md border border-slate-200">
        {catalog.map((device) => (
          <li key={device.deviceId} className="border-b border-slate-100 last:border-b-0">
            <label className="flex cursor-pointer items-center gap-2.5 px-3 py-2 hover:bg-slate-50">
              <input
                type="checkbox"
                className="size-4 accent-brand"
                checked={pending.has(device.deviceId)}
                onChange={() => toggle(device.deviceId)}
              />
              <span className="min-w-0 flex-1">
                <span className="block truncate text-[13px] text-slate-800">{device.name}</span>
                <span className="block truncate font-mono text-[11px] text-slate-400">{device.deviceId}</span>
              </span>
            </label>
          </li>
        ))}
      </ul>
    </FilterDialog>
  );
}
