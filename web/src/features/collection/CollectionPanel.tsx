import { useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import { bleStopScan } from '../../native/commands';
import { errorText } from '../../native/error-text';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { PRIMARY_BUTTON } from '../../ui/button-styles';
import { CollectingIndicator } from './CollectingIndicator';
import { clampInterval, MAX_INTERVAL_MIN } from './sampling';
import { scanFailureKey, setBleScanning } from './scan-control';

export interface CollectionPanelProps {
  intervalMin: number;
  onIntervalMinChange: (minutes: number) => void;
  onCollectionChange: (started: boolean) => void;
  /** The page's collection state: the panel shows "started" exactly while it is true. */
  collecting: boolean;
  demoPresentationMode?: boolean;
  demoHydrateBusy?: boolean;
}

/** An entry below 1, empty or not a number gives 1, one above the bound the bound; fractions stay. */
export function intervalFromInput(value: string): number {
  const n = Number(value);
  return value.trim() !== '' && Number.isFinite(n) ? clampInterval(n) : 1;
}

export function CollectionPanel({
  intervalMin,
  onIntervalMinChange,
  onCollectionChange,
  collecting,
  demoPresentationMode = false,
  demoHydrateBusy = false,
}: CollectionPanelProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  // The guard against a second press must hold before the next render.
  const busyRef = useRef(false);
  const report = useRef(onCollectionChange);
  report.current = onCollectionChange;
  // What the user is typing; null once the field shows the interval in effect again.
  const [draft, setDraft] = useState<string | null>(null);

  // Entering demo mode (or starting in it) ends any run.
  useEffect(() => {
    if (!demoPresentationMode) return;
    let current = true;
    void bleStopScan()
      .catch(() => {})
      .then(() => {
        if (current) report.current(false);
      });
    return () => {
      current = false;
    };
  }, [demoPresentationMode]);

  const press = async () => {
    if (busyRef.current) return;
    if (demoPresentationMode) {
      void alert(t('collect.demoFeatureBlocked'));
      return;
    }
    const target = !collecting;
    busyRef.current = true;
    setBusy(true);
    setChecking(target);
    try {
      await setBleScanning(target);
      report.current(target);
    } catch (reason) {
      const error = errorText(reason);
      await alert(t(scanFailureKey(target, error), { error }));
    } finally {
      busyRef.current = false;
      setBusy(false);
      setChecking(false);
    }
  };

  const changeInterval = (event: ChangeEvent<HTMLInputElement>) => {
    if (demoPresentationMode) {
      void alert(t('collect.demoFeatureBlocked'));
      return;
    }
    setDraft(event.target.value);
    onIntervalMinChange(intervalFromInput(event.target.value));
  };
  const showInterval = () => setDraft(null);
  const intervalKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') showInterval();
  };

  const label = busy
    ? t(checking ? 'collect.checkingBle' : 'collect.processing')
    : t(collecting ? 'collect.stop' : 'collect.start');
  const disabled = busy || (demoPresentationMode && demoHydrateBusy);

  return (
    <section className="flex min-h-full flex-col gap-3" aria-labelledby="collection-panel-title">
      <h2 id="collection-panel-title" className="sticky top-0 z-[1] bg-white pb-1 text-sm font-semibold text-slate-900">
        {t('collect.title')}
      </h2>
      <label htmlFor="interval-min" className="text-xs font-medium text-slate-600">
        {t('collect.intervalLabel')}
      </label>
      <input
        id="interval-min"
        type="number"
        min={1}
        max={MAX_INTERVAL_MIN}
        step={1}
        value={draft ?? String(intervalMin)}
        onChange={changeInterval}
        onBlur={showInterval}
        onKeyDown={intervalKey}
        className="h-9 rounded-lg border border-slate-300 px-3 text-sm tabular-nums focus:border-brand focus:ring-2 focus:ring-brand/30 focus:outline-none"
      />
      <button
        type="button"
        onClick={() => void press()}
        disabled={disabled}
        className={`h-10 w-full rounded-[10px] text-sm font-semibold ${PRIMARY_BUTTON} focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:bg-brand`}
      >
        {label}
      </button>
      {!demoPresentationMode && collecting && !busy ? (
        <>
          <div className="min-h-3 flex-1" />
          <CollectingIndicator />
        </>
      ) : null}
    </section>
  );
}
