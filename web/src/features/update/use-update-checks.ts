import { useCallback, useEffect, useRef } from 'react';
import { useI18n, type Translate } from '../../i18n';
import { getAppVersion, isInsideApp } from '../../native/bridge';
import { downloadUpdateInstaller, fetchRemoteUpdateConfig, launchUpdateInstaller } from '../../native/commands';
import { listenNative } from '../../native/events';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { exitApp, runUpdateCheck, usableUpdate } from './update-check';
import type { SetDownloadProgress } from './download-progress';
import { useUpdateActions, type UpdateReady } from './UpdateDownloadProvider';
import type { UpdateFlows } from './update-flows';
import { isNewerVersion } from './version-compare';

/** The poller's first check comes this long after start, then one every interval counted from start. */
export const POLL_FIRST_DELAY_MS = 120_000;
export const POLL_INTERVAL_MS = 1_800_000;

const TAG = '[BgUpdate]';

export type ForceUpdateReady = (installerPath: string, version: string) => void;

// Texts are looked up when a message is shown, in the language of that moment.
function useLatestT(): Translate {
  const { t } = useI18n();
  const current = useRef(t);
  current.current = t;
  return useCallback<Translate>((key, values) => current.current(key, values), []);
}

/** One silent check when the page has mounted inside the application window; once per page. */
export function useStartupUpdateCheck(): void {
  const { locale } = useI18n();
  const t = useLatestT();
  const { alert, confirm } = useAppDialog();
  const { setDownloadProgress, flows } = useUpdateActions();
  const ran = useRef(false);

  useEffect(() => {
    if (ran.current || !isInsideApp()) return;
    ran.current = true;
    void runUpdateCheck({
      locale,
      t,
      alert,
      confirm,
      setDownloadProgress,
      silentWhenUpToDate: true,
      silentOnFetchError: true,
      flows,
    }).catch((e: unknown) => console.warn('[Update] start-up check failed:', e));
  }, [locale, t, alert, confirm, setDownloadProgress, flows]);
}

/** The check of the Settings dialog, with every message; settles when the whole flow has ended. */
export function useInteractiveUpdateCheck(): () => Promise<void> {
  const { locale } = useI18n();
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const t = useLatestT();
  const { alert, confirm } = useAppDialog();
  const { setDownloadProgress, flows } = useUpdateActions();

  return useCallback(
    () =>
      runUpdateCheck({
        locale: localeRef.current,
        t,
        alert,
        confirm,
        setDownloadProgress,
        silentWhenUpToDate: false,
        silentOnFetchError: false,
        flows,
      }).catch((e: unknown) => console.warn('[Update] check failed:', e)),
    [t, alert, confirm, setDownloadProgress, flows],
  );
}

interface PollerContext {
  readonly stopped: boolean;
  ready: () => UpdateReady | null;
  setReady: (ready: UpdateReady) => void;
  setDownloadProgress: SetDownloadProgress;
  onForceUpdateReady: ForceUpdateReady;
  flows: UpdateFlows;
}

/**
 * Checks 120 s after start and then every 30 minutes; downloads a newer installer in the background
 * (always with the thin bar) and leaves it in the banner, or hands a mandatory one to
 * `onForceUpdateReady`. A turn is skipped while a foreground check or the previous turn still runs.
 */
export function useBackgroundUpdatePoller({ onForceUpdateReady }: { onForceUpdateReady: ForceUpdateReady }): void {
  const { setDownloadProgress, setUpdateReady, updateReady, flows } = useUpdateActions();
  const readyRef = useRef(updateReady);
  readyRef.current = updateReady;
  const forceRef = useRef(onForceUpdateReady);
  forceRef.current = onForceUpdateReady;

  useEffect(() => {
    if (!isInsideApp()) return;
    let stopped = false;
    let turnRunning = false;
    const context: PollerContext = {
      get stopped() {
        return stopped;
      },
      ready: () => readyRef.current,
      setReady: (ready) => {
        // Seen by the next turn at once, before the page is redrawn.
        readyRef.current = ready;
        setUpdateReady(ready);
      },
      setDownloadProgress,
      onForceUpdateReady: (path, version) => forceRef.current(path, version),
      flows,
    };
    const turn = () => {
      if (turnRunning || flows.foregroundRunning) {
        console.log(TAG, 'skip – another update check is running');
        return;
      }
      turnRunning = true;
      void pollOnce(context)
        .catch((e: unknown) => console.error(TAG, 'check failed:', e))
        .finally(() => {
          turnRunning = false;
        });
    };

    console.log(
      TAG,
      `poller started – first check in ${POLL_FIRST_DELAY_MS / 1000}s, interval ${POLL_INTERVAL_MS / 1000}s`,
    );
    const first = window.setTimeout(turn, POLL_FIRST_DELAY_MS);
    const every = window.setInterval(turn, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      window.clearTimeout(first);
      window.clearInterval(every);
      console.log(TAG, 'poller stopped');
    };
  }, [setDownloadProgress, setUpdateReady, flows]);
}

async function pollOnce(p: PollerContext): Promise<void> {
  if (p.ready()) {
    console.log(TAG, 'skip – installer already ready');
    return;
  }
  console.log(TAG, 'checking for updates…');
  let config;
  try {
    config = await fetchRemoteUpdateConfig();
  } catch (e) {
    console.warn(TAG, 'fetch config failed:', e);
    return;
  }
  console.log(TAG, 'remote config:', config.version, config.forceUpdate === true ? '(force)' : '');
  if (p.stopped) return;
  const update = usableUpdate(config);
  if (!update) {
    console.warn(TAG, 'invalid remote config, skipping');
    return;
  }
  const running = await getAppVersion();
  if (p.stopped) return;
  if (!isNewerVersion(update.version, running)) {
    console.log(TAG, `up to date (local=${running}, remote=${update.version})`);
    return;
  }
  console.log(TAG, `new version found: ${running} → ${update.version}, starting download…`);
  if (p.ready()) return;
  if (p.flows.foregroundRunning) {
    console.log(TAG, 'skip – another update check is running');
    return;
  }

  const forced = config.forceUpdate === true;
  await p.flows.exclusiveDownload(async () => {
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await listenNative('update-download-progress', (event) => {
        const pct = event.percent;
        p.setDownloadProgress(typeof pct === 'number' ? pct : -1, { modal: false });
        if (typeof pct === 'number' && pct % 20 === 0) console.log(TAG, `download progress: ${pct}%`);
      });
      p.setDownloadProgress(-1, { modal: false });
      const path = await downloadUpdateInstaller(update.url);
      if (p.stopped) return;
      p.setDownloadProgress(null);
      console.log(TAG, `download complete: ${path} (force=${forced})`);
      p.setReady({ installerPath: path, version: update.version, forceUpdate: forced });
      if (forced) {
        console.log(TAG, 'force update – triggering mandatory prompt');
        p.onForceUpdateReady(path, update.version);
      }
    } catch (e) {
      console.error(TAG, 'download failed:', e);
      if (!p.stopped) p.setDownloadProgress(null);
    } finally {
      unlisten?.();
    }
  });
}

/** The prompt after a mandatory background download: install, or exit; the application ends either way. */
export function useForcedUpdatePrompt(): ForceUpdateReady {
  const t = useLatestT();
  const { confirm } = useAppDialog();
  return useCallback(
    (installerPath: string, version: string) => {
      void (async () => {
        const local = await getAppVersion().catch(() => '');
        const install = await confirm(t('update.promptMandatory', { remote: version, local, notes: '' }), {
          confirmText: t('update.install'),
          cancelText: t('update.exitApp'),
        });
        if (install) await launchUpdateInstaller(installerPath).catch(() => {});
        await exitApp().catch(() => {});
      })();
    },
    [t, confirm],
  );
}

/** What App runs once: the start-up check and the background poller with its mandatory prompt. */
export function useAppUpdateChecks(): void {
  useStartupUpdateCheck();
  const onForceUpdateReady = useForcedUpdatePrompt();
  useBackgroundUpdatePoller({ onForceUpdateReady });
}
