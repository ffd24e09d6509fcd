// The Export tab: the stored samples of the chosen days and devices as CSV, written by the store
// through the native save dialog; a failed live export falls back to a CSV of the table's rows.
import { useId, useRef, useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { demoExportDevicesSaveAs, exportDevicesSaveAs } from '../../native/commands';
import { errorText } from '../../native/error-text';
import type { DeviceRow } from '../../native/records';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { PRIMARY_BUTTON } from '../../ui/button-styles';
import { downloadText } from '../../ui/download';
import {
  FALLBACK_CSV_TYPE,
  buildFallbackCsv,
  exportArgsOf,
  fallbackFileName,
  fallbackKind,
  rangeLabelOf,
  rowPassesFallback,
  type DaySelection,
} from './fallback-csv';

export interface ExportFiltersBarSlot {
  disabled?: boolean;
}

/** What the tab reads of the shared filters. */
export interface ExportFiltersInput {
  exportSelection: DaySelection;
  appliedDeviceIds: readonly string[] | null;
}

export interface ExportPanelProps {
  filters: ExportFiltersInput;
  useDemoDatabase: boolean;
  demoDataReady: boolean;
  rowsForFallbackCsv: DeviceRow[];
  /** Draws the filters bar in its "exportPage" presentation. */
  renderFiltersBar: (slot: ExportFiltersBarSlot) => ReactNode;
}

function UploadIcon() {
  return (
    <svg aria-hidden="true" viewBox="0 0 16 16" className="size-4" fill="none" stroke="currentColor" strokeWidth="1.6">
      <path
        d="M8 11V2.5m0 0L5 5.5m3-3 3 3M2.5 10.5v2A1.5 1.5 0 0 0 4 14h8a1.5 1.5 0 0 0 1.5-1.5v-2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function ExportPanel({
  filters,
  useDemoDatabase,
  demoDataReady,
  rowsForFallbackCsv,
  renderFiltersBar,
}: ExportPanelProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const headingId = useId();
  const mergeId = useId();
  const [mergeByHour, setMergeByHour] = useState(false);
  const [exporting, setExporting] = useState(false);
  // A second press in the same turn must find the export already running.
  const running = useRef(false);

  const disabled = exporting || (useDemoDatabase && !demoDataReady);

  const runExport = async () => {
    if (running.current || disabled) return;
    running.current = true;
    setExporting(true);
    const demo = useDemoDatabase;
    const args = exportArgsOf(filters.exportSelection, filters.appliedDeviceIds, mergeByHour);
    const kind = fallbackKind(args.filter);
    const rows = rowsForFallbackCsv;
    try {
      const path = demo ? await demoExportDevicesSaveAs(args) : await exportDevicesSaveAs(args);
      if (path) await alert(t('export.alertSuccess', { path }));
    } catch (error) {
      const reason = errorText(error);
      if (demo) {
        await alert(t('export.alertFail', { error: reason }));
      } else {
        const matching = rows.filter((r) => rowPassesFallback(r, args.filter, args.deviceIds));
        if (matching.length === 0) {
          await alert(t('export.alertNoRows', { range: rangeLabelOf(args.filter), error: reason }));
        } else {
          downloadText(buildFallbackCsv(matching), FALLBACK_CSV_TYPE, fallbackFileName(kind, new Date()));
          await alert(t('export.alertCsvFallback', { error: reason }));
        }
      }
    } finally {
      running.current = false;
      setExporting(false);
    }
  };

  return (
    <section aria-labelledby={headingId} className="flex min-h-full flex-col gap-10 bg-white px-10 pt-10 pb-12">
      <h2 id={headingId} className="sr-only">
        {t('export.srOnly')}
      </h2>
      <div className="max-w-[640px]">{renderFiltersBar({ disabled })}</div>
      <div className="flex max-w-[640px] items-start gap-3">
        <input
          id={mergeId}
          type="checkbox"
          className="mt-0.5 size-4 accent-brand"
          checked={mergeByHour}
          disabled={disabled}
          onChange={(event) => setMergeByHour(event.target.checked)}
          aria-describedby={`${mergeId}-desc`}
        />
        <div className="flex flex-col gap-1">
          <label htmlFor={mergeId} className="text-[14px] font-medium text-slate-800">
            {t('export.mergeTitle')}
          </label>
          <p id={`${mergeId}-desc`} className="text-[12px] text-slate-500">
            {t('export.mergeDesc')}
          </p>
        </div>
      </div>
      <div className="max-w-[640px]">
        <button
          type="button"
          onClick={() => void runExport()}
          disabled={disabled}
          className={`inline-flex h-9 items-center gap-2 rounded-md px-5 text-[14px] font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:bg-slate-300`}
        >
          <UploadIcon />
          {exporting ? t('export.exporting') : t('export.export')}
        </button>
      </div>
      <div className="max-w-[640px] rounded-lg border border-slate-200 bg-slate-50 px-4 py-3">
        <h3 className="text-[13px] font-semibold text-slate-700">{t('export.noteTitle')}</h3>
        <p className="mt-1 text-[12px] text-slate-500">{t('export.noteBody')}</p>
      </div>
    </section>
  );
}
