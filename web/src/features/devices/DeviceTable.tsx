import { Suspense, useCallback, useRef, useState, type ComponentType } from 'react';
import { useI18n, type TextKey } from '../../i18n';
import type { DeviceRow } from '../../native/records';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { OUTLINE_BUTTON } from '../../ui/button-styles';
import { Toast } from '../../ui/Toast';
import { DeviceRowView } from './DeviceRowView';
import { useDeviceActions } from './use-device-actions';

/** The scan log window, handed in by the page shell (features do not import each other). */
export interface ScanLogWindowProps {
  open: boolean;
  onClose: () => void;
  scanActive: boolean;
}

export interface DeviceTableProps {
  rows: DeviceRow[];
  scanActive?: boolean;
  embedded?: boolean;
  demoPresentationMode?: boolean;
  onCollectChange?: (id: string, value: boolean) => void;
  onRemoveDevice?: (id: string) => Promise<void>;
  ScanLogWindow?: ComponentType<ScanLogWindowProps>;
}

/** The success toast of a time sync closes this long after it opened. */
export const SYNC_TOAST_MS = 2500;

// Fixed column widths (the name takes what is left): a new row or a changed count never makes the
// browser measure every cell of the table again.
const COLUMNS: { key: TextKey; align: 'left' | 'right' | 'center'; width?: number }[] = [
  { key: 'devices.th.collect', align: 'center', width: 56 },
  { key: 'devices.th.name', align: 'left' },
  { key: 'devices.th.signal', align: 'left', width: 96 },
  { key: 'devices.th.incremental', align: 'right', width: 104 },
  { key: 'devices.th.today', align: 'right', width: 80 },
  { key: 'devices.th.speed', align: 'right', width: 116 },
  { key: 'devices.th.updated', align: 'left', width: 148 },
  { key: 'devices.th.sync', align: 'center', width: 68 },
  { key: 'devices.th.flash', align: 'center', width: 48 },
  { key: 'devices.th.syncTime', align: 'center', width: 108 },
  { key: 'devices.th.remove', align: 'center', width: 64 },
];

const ALIGN = { left: 'text-left', right: 'text-right', center: 'text-center' } as const;

export function DeviceTable({
  rows,
  scanActive = false,
  embedded = false,
  demoPresentationMode = false,
  onCollectChange,
  onRemoveDevice,
  ScanLogWindow,
}: DeviceTableProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const {
    actions,
    editingId,
    nameDraft,
    renameBusyId,
    flashBusyId,
    flashingId,
    syncBusyId,
    busy,
    connectingToastOpen,
    syncToastMessage,
    closeSyncToast,
  } = useDeviceActions({ rows, scanActive, demoPresentationMode, onCollectChange, onRemoveDevice });

  const [logOpen, setLogOpen] = useState(false);
  // Read by openLog, so that its identity never changes.
  const latest = useRef({ demoPresentationMode, t });
  latest.current = { demoPresentationMode, t };

  const openLog = useCallback(() => {
    if (latest.current.demoPresentationMode) {
      void alert(latest.current.t('collect.demoFeatureBlocked'));
      return;
    }
    setLogOpen(true);
  }, [alert]);
  const closeLog = useCallback(() => setLogOpen(false), []);

  const online = rows.reduce((n, r) => (r.live ? n + 1 : n), 0);

  return (
    <div
      className={`flex h-full min-h-0 flex-col ${
        embedded ? '' : 'rounded-[14px] border border-slate-200 bg-white shadow-sm'
      }`}
    >
      <header className="flex shrink-0 flex-wrap items-center gap-3 px-5 pt-4 pb-3">
        <h2 className="text-[16px] font-semibold text-slate-900">{t('devices.title')}</h2>
        <span
          data-testid="devices-count"
          className="rounded-full bg-slate-100 px-2.5 py-0.5 text-[12px] text-slate-600 tabular-nums"
        >
          {t('devices.countBadgeTpl', { count: rows.length, online, offline: rows.length - online })}
        </span>
        {demoPresentationMode ? (
          <span className="rounded-full bg-amber-50 px-2.5 py-0.5 text-[12px] font-medium text-amber-700 ring-1 ring-amber-200">
            {t('devices.demoBadge')}
          </span>
        ) : null}
      </header>
      {/* Contained: what changes in the table is laid out and painted without the rest of the page. */}
      <div className="min-h-0 flex-1 overflow-auto border-y border-slate-100 [contain:content]">
        <table className="w-full min-w-[1068px] table-fixed border-separate border-spacing-0 text-[13px]">
          <colgroup>
            {COLUMNS.map(({ key, width }) => (
              <col key={key} style={width === undefined ? undefined : { width }} />
            ))}
          </colgroup>
          <thead>
            <tr>
              {COLUMNS.map(({ key, align }) => (
                <th
                  key={key}
                  scope="col"
                  className={`sticky top-0 z-[1] border-b border-slate-200 bg-slate-50 px-2 py-2 text-[12px] font-medium whitespace-nowrap text-slate-500 ${ALIGN[align]}`}
                >
                  {t(key)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={COLUMNS.length} className="px-3 py-16 text-center text-[13px] text-slate-400">
                  {t('devices.noDevicesTitle')}
                </td>
              </tr>
            ) : (
              rows.map((row) => {
                const editing = editingId === row.id;
                return (
                  <DeviceRowView
                    key={row.id}
                    row={row}
                    actions={actions}
                    editing={editing}
                    nameDraft={editing ? nameDraft : ''}
                    renameBusy={renameBusyId === row.id}
                    flashBusy={flashBusyId === row.id}
                    flashing={flashingId === row.id}
                    syncBusy={syncBusyId === row.id}
                    busy={busy}
                    demo={demoPresentationMode}
                    canCollect={onCollectChange !== undefined}
                    canRemove={onRemoveDevice !== undefined}
                  />
                );
              })
            )}
          </tbody>
        </table>
      </div>
      <footer className="flex shrink-0 items-center justify-end px-5 py-3">
        <button
          type="button"
          disabled={busy}
          onClick={openLog}
          className={`rounded-md border-slate-200 px-3 py-1.5 text-[12px] text-slate-600 ${OUTLINE_BUTTON} disabled:cursor-not-allowed disabled:opacity-50`}
        >
          {t('devices.footerDebug')}
        </button>
      </footer>
      <Toast open={connectingToastOpen} message={t('devices.connectingToast')} variant="loading" />
      <Toast
        open={syncToastMessage !== null}
        message={syncToastMessage ?? ''}
        variant="success"
        autoHideMs={SYNC_TOAST_MS}
        onClose={closeSyncToast}
      />
      {logOpen && ScanLogWindow ? (
        // The window's code loads on first use; nothing is shown meanwhile.
        <Suspense fallback={null}>
          <ScanLogWindow open onClose={closeLog} scanActive={scanActive} />
        </Suspense>
      ) : null}
    </div>
  );
}
