import type { Locale, Translate } from '../../i18n';
import { getAppVersion, isInsideApp } from '../../native/bridge';
import {
  downloadUpdateInstaller,
  exitApp as exitAppCommand,
  fetchRemoteUpdateConfig,
  launchUpdateInstaller,
} from '../../native/commands';
import { errorText } from '../../native/error-text';
import { listenNative } from '../../native/events';
import type { AppDialogValue } from '../../ui/AppDialogProvider';
import { pickReleaseNotes } from './release-notes';
import type { SetDownloadProgress } from './download-progress';
import type { UpdateFlows } from './update-flows';
import { isNewerVersion } from './version-compare';

export interface UpdateCheckOptions {
  locale: Locale;
  t: Translate;
  alert: AppDialogValue['alert'];
  confirm: AppDialogValue['confirm'];
  setDownloadProgress?: SetDownloadProgress;
  /** Say nothing when the running version is current. */
  silentWhenUpToDate: boolean;
  /** Say nothing when the description cannot be fetched or is unusable. */
  silentOnFetchError: boolean;
  /** The page's flows: the poller skips while this check runs, and downloads take turns. */
  flows?: UpdateFlows;
}

const noProgress: SetDownloadProgress = () => {};

/** Ends the application (inside the window); a no-op in a plain browser. */
export async function exitApp(): Promise<void> {
  if (!isInsideApp()) return;
  await exitAppCommand();
}

/** A usable description: a version and an https installer address, both trimmed; else null. */
export function usableUpdate(config: {
  version?: unknown;
  downloadUrl?: unknown;
}): { version: string; url: string } | null {
  const version = typeof config.version === 'string' ? config.version.trim() : '';
  const url = typeof config.downloadUrl === 'string' ? config.downloadUrl.trim() : '';
  if (version === '' || !url.startsWith('https://')) return null;
  return { version, url };
}

/**
 * Downloads the installer while showing its progress (modal for a mandatory update) and resolves
 * with the saved file's path. The display is hidden again whatever the outcome.
 */
export async function downloadInstaller(
  url: string,
  setDownloadProgress: SetDownloadProgress | undefined,
  modal: boolean,
): Promise<string> {
  const setProgress = setDownloadProgress ?? noProgress;
  let unlisten: (() => void) | undefined;
  try {
    unlisten = await listenNative('update-download-progress', (event) => {
      setProgress(typeof event.percent === 'number' ? event.percent : -1, { modal });
    });
    setProgress(-1, { modal });
    return await downloadUpdateInstaller(url);
  } finally {
    unlisten?.();
    setProgress(null);
  }
}

/** The whole check: description, offer, download, install and exit. Every alert is awaited. */
export async function runUpdateCheck(options: UpdateCheckOptions): Promise<void> {
  const end = options.flows?.beginForeground();
  try {
    await checkOnce(options);
  } finally {
    end?.();
  }
}

async function checkOnce(options: UpdateCheckOptions): Promise<void> {
  const { locale, t, alert, confirm, silentWhenUpToDate, silentOnFetchError, flows } = options;
  const quit = () => exitApp().catch(() => {});

  let config;
  try {
    config = await fetchRemoteUpdateConfig();
  } catch (e) {
    if (!silentOnFetchError) await alert(t('update.checkFail', { error: errorText(e) }));
    return;
  }
  const update = usableUpdate(config);
  if (!update) {
    if (!silentOnFetchError) await alert(t('update.checkFail', { error: t('update.invalidConfig') }));
    return;
  }

  let running: string;
  try {
    running = await getAppVersion();
  } catch (e) {
    if (!silentOnFetchError) await alert(t('update.checkFail', { error: errorText(e) }));
    return;
  }
  if (!isNewerVersion(update.version, running)) {
    if (!silentWhenUpToDate) await alert(t('update.upToDate', { local: running, remote: update.version }));
    return;
  }

  const forced = config.forceUpdate === true;
  const notes = pickReleaseNotes(config, locale);
  const wanted = await confirm(
    t(forced ? 'update.promptMandatory' : 'update.prompt', { remote: update.version, local: running, notes }),
    { confirmText: t('update.download'), cancelText: t(forced ? 'update.exitApp' : 'update.later') },
  );
  if (!wanted) {
    if (forced) await quit();
    return;
  }

  let path: string;
  try {
    const download = () => downloadInstaller(update.url, options.setDownloadProgress, forced);
    path = await (flows ? flows.exclusiveDownload(download) : download());
  } catch (e) {
    await alert(t('update.downloadFail', { error: errorText(e) }));
    if (forced) await quit();
    return;
  }

  const install = await confirm(t('update.downloadDone'), {
    confirmText: t('update.install'),
    cancelText: t(forced ? 'update.exitApp' : 'update.cancelInstall'),
  });
  if (!install) {
    if (forced) await quit();
    return;
  }

  try {
    await launchUpdateInstaller(path);
    await exitApp();
  } catch (e) {
    await alert(t('update.launchFail', { error: errorText(e) }));
    if (forced) await quit();
  }
}
