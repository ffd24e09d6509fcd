import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { isInsideApp } from '../../native/bridge';
import {
  clearLogFiles,
  factoryResetApplication,
  getLogEnabled,
  openLogDir,
  setLogEnabled,
} from '../../native/commands';
import { errorText } from '../../native/error-text';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { OUTLINE_BUTTON } from '../../ui/button-styles';
import { ModalFrame } from '../../ui/ModalFrame';
import { Switch } from '../../ui/Switch';
import { reloadPage } from './page-reload';
import { clearAllData, clearStoredUiPrefs } from './settings-actions';
import type { SettingsShellProps } from './settings-shell';

export interface SettingsDialogProps extends SettingsShellProps {
  open: boolean;
  onClose: () => void;
}

/**
 * The Settings dialog. It stays mounted while closed, so a check, clear or reset that runs goes on
 * after closing and shows its busy label again when the dialog is reopened.
 */
export function SettingsDialog(props: SettingsDialogProps) {
  const { open, onClose, demoPresentationMode, demoPreviewOpen, demoPreviewBusy, onToggleDemoPreview } = props;
  const { t } = useI18n();
  const { alert, confirm } = useAppDialog();
  const insideApp = isInsideApp();

  const [checking, setChecking] = useBusy();
  const [clearing, setClearing] = useBusy();
  const [resetting, setResetting] = useBusy();
  const [logOn, setLogOn] = useState(true);
  const [switchingLog, setSwitchingLog] = useBusy();
  const [clearingLogs, setClearingLogs] = useBusy();

  // The latest shell inputs, for flows that outlive the render they started in.
  const shell = useRef(props);
  shell.current = props;

  useEffect(() => {
    if (!open || !isInsideApp()) return;
    let current = true;
    getLogEnabled().then(
      (on) => {
        if (current) setLogOn(on === true);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [open]);

  const checkForUpdates = async () => {
    if (checking.current) return;
    if (!insideApp) {
      await alert(t('update.desktopOnly'));
      return;
    }
    setChecking(true);
    try {
      await shell.current.checkForUpdates();
    } finally {
      setChecking(false);
    }
  };

  const clearData = async () => {
    if (clearing.current || resetting.current) return;
    setClearing(true);
    try {
      await clearAllData({ t, confirm, alert, onAfterLiveClear: () => shell.current.onAfterLiveClear() });
    } finally {
      setClearing(false);
    }
  };

  const toggleLog = async () => {
    if (switchingLog.current) return;
    const next = !logOn;
    setSwitchingLog(true);
    try {
      await setLogEnabled(next);
      setLogOn(next);
    } catch {
      // The switch keeps showing what is still true.
    } finally {
      setSwitchingLog(false);
    }
  };

  const clearLogs = async () => {
    if (clearingLogs.current || !insideApp) return;
    if (!(await confirm(t('settings.logClearConfirm')))) return;
    setClearingLogs(true);
    try {
      const count = await clearLogFiles();
      await alert(t('settings.logClearDone', { count }));
    } catch {
      // No message: the button simply returns to its idle state.
    } finally {
      setClearingLogs(false);
    }
  };

  const factoryReset = async () => {
    if (resetting.current || clearing.current) return;
    if (!insideApp) {
      await alert(t('settings.desktopOnly'));
      return;
    }
    if (!(await confirm(t('settings.confirmFactoryReset')))) return;
    setResetting(true);
    // The stop goes out first; the reset does not wait for it.
    if (shell.current.collecting) void shell.current.onStopCollecting();
    try {
      await factoryResetApplication();
    } catch (e) {
      await alert(t('settings.factoryResetFail', { error: errorText(e) }));
      setResetting(false);
      return;
    }
    clearStoredUiPrefs();
    reloadPage();
  };

  if (!open) return null;

  return (
    <ModalFrame
      layer="settingsDialog"
      labelledBy="settings-modal-title"
      onDismiss={onClose}
      onEscape={onClose}
      backdropTestId="settings-layer"
      backdropClassName="fixed inset-0 flex items-center justify-center bg-black/35 p-4"
      boxClassName="flex max-h-[min(90vh,640px)] w-full max-w-[480px] flex-col overflow-hidden rounded-[14px] border border-slate-200 bg-white shadow-xl"
    >
      <div className="flex shrink-0 items-center justify-between border-b border-slate-100 px-5 py-3">
        <h2 id="settings-modal-title" className="text-[16px] font-semibold text-slate-900">
          {t('settings.modalTitle')}
        </h2>
        <button
          type="button"
          onClick={onClose}
          className="rounded px-2 py-1 text-sm text-slate-500 hover:bg-slate-100 hover:text-slate-800 focus-visible:ring-2 focus-visible:ring-brand focus-visible:outline-none"
        >
          {t('settings.close')}
        </button>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-5 py-3">
        <Card icon={<DownloadIcon />} title={t('settings.checkUpdates')} desc={t('settings.checkUpdatesDesc')}>
          <button
            type="button"
            disabled={checking.value || resetting.value}
            onClick={() => void checkForUpdates()}
            className={plainButton}
          >
            {t(checking.value ? 'update.checking' : 'update.checkButton')}
          </button>
        </Card>

        {onToggleDemoPreview ? (
          <Card
            tone="violet"
            icon={<BookIcon />}
            title={t('settings.demoPreviewTitle')}
            desc={t(demoPreviewOpen ? 'settings.demoPreviewActiveHint' : 'settings.demoPreviewDesc')}
          >
            <button
              type="button"
              aria-pressed={demoPreviewOpen}
              disabled={demoPreviewBusy}
              onClick={() => onToggleDemoPreview()}
              className="rounded-md border border-violet-300 bg-white px-3.5 py-1 text-[13px] font-medium text-violet-700 hover:bg-violet-100 focus-visible:ring-2 focus-visible:ring-violet-400 focus-visible:outline-none disabled:cursor-not-allowed disabled:opacity-60 aria-pressed:bg-violet-600 aria-pressed:text-white aria-pressed:hover:bg-violet-500"
            >
              {t(
                demoPreviewBusy
                  ? 'collect.demoHydrating'
                  : demoPreviewOpen
                    ? 'collect.switchLive'
                    : 'collect.switchDemo',
              )}
            </button>
          </Card>
        ) : null}

        <Card
          icon={<BinIcon />}
          title={t('settings.clearData')}
          desc={t(demoPresentationMode ? 'settings.clearDataDescDemo' : 'settings.clearDataDescLive')}
        >
          <button
            type="button"
            disabled={clearing.value || resetting.value || checking.value || demoPresentationMode}
            onClick={() => void clearData()}
            className={dangerLightButton}
          >
            {t(clearing.value ? 'export.clearing' : 'settings.clearData')}
          </button>
        </Card>

        <Card
          icon={<ClipboardIcon />}
          title={t('settings.log')}
          desc={t('settings.logDesc')}
          aside={
            <Switch
              checked={logOn}
              onChange={() => void toggleLog()}
              disabled={!insideApp || switchingLog.value}
              label={t('settings.log')}
            />
          }
        >
          <div className="flex flex-wrap gap-2">
            <button
              type="button"
              disabled={!insideApp}
              onClick={() => void openLogDir().catch(() => {})}
              className={plainButton}
            >
              {t('settings.logOpenDir')}
            </button>
            <button
              type="button"
              disabled={!insideApp || clearingLogs.value}
              onClick={() => void clearLogs()}
              className={dangerLightButton}
            >
              {t(clearingLogs.value ? 'settings.logClearing' : 'settings.logClear')}
            </button>
          </div>
        </Card>

        <Card tone="red" icon={<ResetIcon />} title={t('settings.factoryReset')} desc={t('settings.factoryResetDesc')}>
          <button
            type="button"
            disabled={resetting.value || clearing.value || checking.value}
            onClick={() => void factoryReset()}
            className="rounded-md border border-[#ff7875] bg-[#ff4d4f] px-3.5 py-1 text-[13px] font-medium text-white hover:bg-[#ff7875] focus-visible:ring-2 focus-visible:ring-[#ff4d4f] focus-visible:ring-offset-2 focus-visible:outline-none disabled:cursor-not-allowed disabled:opacity-60"
          >
            {t(resetting.value ? 'settings.factoryResetting' : 'settings.factoryReset')}
          </button>
        </Card>
      </div>
    </ModalFrame>
  );
}

/**
 * A busy flag whose ref changes at once, so a second press in the same turn finds it set, and whose
 * value redraws the buttons.
 */
function useBusy(): [{ value: boolean; current: boolean }, (busy: boolean) => void] {
  const [value, setValue] = useState(false);
  const ref = useRef(false);
  const set = (busy: boolean) => {
    ref.current = busy;
    setValue(busy);
  };
  return [
    {
      value,
      get current() {
        return ref.current;
      },
    },
    set,
  ];
}

const plainButton = `rounded-md border-slate-300 px-3.5 py-1 text-[13px] text-slate-700 ${OUTLINE_BUTTON} disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:border-slate-300 disabled:hover:text-slate-700`;

const dangerLightButton =
  'rounded-md border border-[#ffccc7] bg-[#fff1f0] px-3.5 py-1 text-[13px] text-[#cf1322] hover:bg-[#ffccc7] focus-visible:ring-2 focus-visible:ring-[#ff4d4f] focus-visible:outline-none disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:bg-[#fff1f0]';

const CARD_TONES = {
  grey: { card: 'border-slate-200 bg-slate-50', title: 'text-slate-900', icon: 'text-slate-500' },
  violet: { card: 'border-violet-200 bg-violet-50', title: 'text-violet-900', icon: 'text-violet-500' },
  red: { card: 'border-[#ffccc7] bg-[#fff2f0]', title: 'text-[#a8071a]', icon: 'text-[#cf1322]' },
} as const;

function Card({
  tone = 'grey',
  icon,
  title,
  desc,
  aside,
  children,
}: {
  tone?: keyof typeof CARD_TONES;
  icon: ReactNode;
  title: string;
  desc: string;
  aside?: ReactNode;
  children: ReactNode;
}) {
  const c = CARD_TONES[tone];
  return (
    <section className={`flex gap-3 rounded-[10px] border px-3 py-2.5 ${c.card}`}>
      <span className={`mt-0.5 shrink-0 ${c.icon}`}>{icon}</span>
      <div className="min-w-0 flex-1">
        <div className="flex items-center justify-between gap-3">
          <h3 className={`text-[14px] font-semibold ${c.title}`}>{title}</h3>
          {aside}
        </div>
        <p className="mt-0.5 mb-2 text-[12px] leading-snug text-slate-500">{desc}</p>
        {children}
      </div>
    </section>
  );
}

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 24 24"
      className="size-5"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      {children}
    </svg>
  );
}

const DownloadIcon = () => (
  <Icon>
    <path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19h14" />
  </Icon>
);
const BookIcon = () => (
  <Icon>
    <path d="M12 6.5C10.2 5.2 7.6 4.6 4 4.8v13c3.6-.2 6.2.4 8 1.7 1.8-1.3 4.4-1.9 8-1.7v-13c-3.6-.2-6.2.4-8 1.7Zm0 0v13" />
  </Icon>
);
const BinIcon = () => (
  <Icon>
    <path d="M4.5 7h15M10 4h4M6.5 7l.8 12.2a1 1 0 0 0 1 .8h7.4a1 1 0 0 0 1-.8L17.5 7M10 11v5.5M14 11v5.5" />
  </Icon>
);
const ClipboardIcon = () => (
  <Icon>
    <path d="M9 5H7a1 1 0 0 0-1 1v13a1 1 0 0 0 1 1h10a1 1 0 0 0 1-1V6a1 1 0 0 0-1-1h-2M9 5a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v1H9V5ZM9.5 11h5M9.5 14.5h5M9.5 18h3" />
  </Icon>
);
const ResetIcon = () => (
  <Icon>
    <path d="M4.5 12a7.5 7.5 0 0 1 13-5.1L19.5 9M19.5 4.5V9H15M19.5 12a7.5 7.5 0 0 1-13 5.1L4.5 15M4.5 19.5V15H9" />
  </Icon>
);
