// The update service's commands: the update description, the installer download with its
// progress events, the installer launch and the exit.
import type { RemoteUpdateConfig } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import type { Emit } from './support';

export interface UpdateState {
  /** The description, or the failure text of fetching it. */
  updateConfig: RemoteUpdateConfig | string;
  installerDir: string;
  launchedInstallers: string[];
  exitRequested: number;
  emit: Emit;
}

export const UPDATE_ARGS = {
  fetch_remote_update_config: {},
  download_update_installer: { url: 'Text' },
  launch_update_installer: { path: 'Text' },
  exit_app: {},
} satisfies Partial<ArgSpecs>;

export function updateHandlers(s: UpdateState): Handlers<keyof typeof UPDATE_ARGS> {
  return {
    fetch_remote_update_config: () => {
      if (typeof s.updateConfig === 'string') throw s.updateConfig;
      return s.updateConfig;
    },
    download_update_installer: async ({ url }) => download(s, url),
    launch_update_installer: ({ path: rawPath }) => {
      const path = rawPath.trim();
      if (!path) throw 'installer path is empty';
      s.launchedInstallers.push(path);
      return null;
    },
    exit_app: () => {
      s.exitRequested++;
      return null;
    },
  };
}

function download(s: UpdateState, rawUrl: string): string {
  const url = rawUrl.trim();
  if (!url) throw 'download URL is empty';
  if (!url.startsWith('https://')) throw 'download URL must use HTTPS';
  const last = url.split('?')[0].split('/').pop() ?? '';
  const file = last.includes('.') ? last : 'VelmoriCounterTallymere-update-macos-dmg.zip';
  const total = 1000;
  s.emit('update-download-progress', { received: 0, total, percent: 0 });
  s.emit('update-download-progress', { received: 500, total, percent: 50 });
  s.emit('update-download-progress', { received: total, total, percent: 100 });
  return `${s.installerDir}/${file}`;
}
