import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useI18n } from '../../i18n';
import type { RemoteUpdateConfig } from '../../native/records';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { runUpdateCheck } from './update-check';
import { useUpdateActions } from './UpdateDownloadProvider';

const INSTALLER = 'https://update.velmori.example/rel/velmori-tallymere_0.2.0_amd64.deb';

function config(fields: Partial<RemoteUpdateConfig> = {}): RemoteUpdateConfig {
  return {
    version: '0.2.0',
    updated: null,
    notes: null,
    notesZh: null,
    notesEn: null,
    downloadUrl: INSTALLER,
    downloadUrlWindows: null,
    downloadUrlMacos: null,
    forceUpdate: false,
    ...fields,
  };
}

type Api = { check: (silent: boolean) => Promise<void>; alert: (m: string) => Promise<void> };

/** A page with one update check to start, as Settings (loud) or the start-up check (silent) runs it. */
function setup(bridge: FakeBridge, locale: 'en' | 'zh' = 'en') {
  const api = {} as Api;
  function Page() {
    const { locale: current, t } = useI18n();
    const { alert, confirm } = useAppDialog();
    const { setDownloadProgress, flows } = useUpdateActions();
    api.alert = alert;
    api.check = (silent) =>
      runUpdateCheck({
        locale: current,
        t,
        alert,
        confirm,
        setDownloadProgress,
        silentWhenUpToDate: silent,
        silentOnFetchError: silent,
        flows,
      });
    return <button type="button">underneath</button>;
  }
  const rendered = renderWithProviders(<Page />, { bridge, locale });
  const start = (silent = false) => {
    let settled = false;
    const done = api.check(silent).then(() => {
      settled = true;
    });
    return { done, settled: () => settled };
  };
  return { ...rendered, api, start };
}

const dialogText = () => screen.getByRole('dialog').firstElementChild!.textContent;
const flush = () => act(async () => {});

describe('the update check', () => {
  it.each([
    [
      'the description cannot be fetched',
      'request failed: connection refused',
      'Could not check for updates: request failed: connection refused',
    ],
    ['the version is blank', config({ version: '  ' }), 'Could not check for updates: Invalid update configuration'],
    [
      'the installer is not https',
      config({ downloadUrl: 'http://update.velmori.example/x.deb' }),
      'Could not check for updates: Invalid update configuration',
    ],
    [
      'the installer scheme is upper case',
      config({ downloadUrl: 'HTTPS://update.velmori.example/x.deb' }),
      'Could not check for updates: Invalid update configuration',
    ],
    ['nothing is newer', config({ version: 'v0.1.3' }), 'You are on the latest version (0.1.3).'],
  ])('when %s: says so from Settings, and nothing at start-up', async (_, reply, message) => {
    const bridge = new FakeBridge();
    bridge.updateConfig = reply;
    const { user, start } = setup(bridge);

    const silent = start(true);
    await silent.done;
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();

    const loud = start(false);
    await flush();
    expect(dialogText()).toBe(message);
    expect(loud.settled()).toBe(false);
    await user.click(screen.getByRole('button', { name: 'OK' }));
    await loud.done;
    expect(bridge.callsOf('download_update_installer')).toEqual([]);
    expect(bridge.exitRequested).toBe(0);
  });

  it('offers an optional update with its notes as text, downloads it with the thin bar, installs and quits', async () => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config({ version: ' 0.2.0 ', notesEn: 'Faster <b>sync</b>', downloadUrl: ` ${INSTALLER} ` });
    const { user, start } = setup(bridge);
    const held = bridge.hold('download_update_installer');

    // Silent at start-up only about failures: a newer version is offered all the same.
    const run = start(true);
    await flush();
    expect(dialogText()).toBe(
      'A new version 0.2.0 is available (you have 0.1.3).\n\nFaster <b>sync</b>\n\nDownload the installer now?',
    );
    expect(screen.queryByText('sync')).toBeNull();
    const offer = screen.getByRole('dialog');
    expect(
      within(offer)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Later', 'Download']);
    await user.click(screen.getByRole('button', { name: 'Download' }));

    expect(await held.called).toEqual({ url: INSTALLER });
    const bar = screen.getByRole('progressbar', { name: 'Downloading update…' });
    expect(bar.getAttribute('aria-valuenow')).toBeNull();
    expect(screen.queryByTestId('update-download-modal')).toBeNull();
    expect(document.getElementById('root')?.hasAttribute('inert') ?? false).toBe(false);
    act(() => bridge.emit('update-download-progress', { received: 400, total: 1000, percent: 40 }));
    expect(bar.getAttribute('aria-valuenow')).toBe('40');
    act(() => bridge.emit('update-download-progress', { received: 500, total: null, percent: null }));
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBeNull();
    held.resolve('/home/user/.cache/com.rk-lumen.ble-tallymere/velmori-tallymere_0.2.0_amd64.deb');
    await flush();

    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(bridge.listenerCount('update-download-progress')).toBe(0);
    expect(dialogText()).toBe('Download complete. Open the installer now?');
    expect(
      within(screen.getByRole('dialog'))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Not now', 'Install']);
    await user.click(screen.getByRole('button', { name: 'Install' }));
    await run.done;
    expect(bridge.launchedInstallers).toEqual([
      '/home/user/.cache/com.rk-lumen.ble-tallymere/velmori-tallymere_0.2.0_amd64.deb',
    ]);
    expect(bridge.exitRequested).toBe(1);
  });

  it.each([
    ['declining the offer', 'Later', null],
    ['declining the install', 'Download', 'Not now'],
  ])('an optional update ends quietly on %s', async (_, first, second) => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config();
    const { user, start } = setup(bridge);
    const run = start();
    await flush();
    await user.click(screen.getByRole('button', { name: first }));
    if (second) await user.click(await screen.findByRole('button', { name: second }));
    await run.done;
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('download_update_installer')).toHaveLength(second ? 1 : 0);
    expect(bridge.launchedInstallers).toEqual([]);
    expect(bridge.exitRequested).toBe(0);
  });

  it.each([
    ['Escape on the offer', { download: null, launch: null }, ['{Escape}'], null],
    [
      'a failed download',
      { download: 'download HTTP 404 Not Found', launch: null },
      ['Download'],
      'Download failed: download HTTP 404 Not Found',
    ],
    ['Escape after the download', { download: null, launch: null }, ['Download', '{Escape}'], null],
    ['"Exit app" after the download', { download: null, launch: null }, ['Download', 'Exit app'], null],
    [
      'a failed launch',
      { download: null, launch: 'installer not found: /x' },
      ['Download', 'Install'],
      'Could not open the installer: installer not found: /x',
    ],
  ])('a mandatory update exits on %s', async (_, failures, answers, message) => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config({ forceUpdate: true, notesZh: '修复' });
    if (failures.download) bridge.failNext('download_update_installer', failures.download);
    if (failures.launch) bridge.failNext('launch_update_installer', failures.launch);
    const { user, start } = setup(bridge);
    const run = start(true);
    await flush();
    expect(dialogText()).toBe(
      'A required update 0.2.0 is available (you have 0.1.3).\n\n修复\n\nPlease download the installer to continue.',
    );
    expect(
      within(screen.getByRole('dialog'))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Exit app', 'Download']);
    for (const answer of answers) {
      if (answer.startsWith('{')) await user.keyboard(answer);
      else await user.click(await screen.findByRole('button', { name: answer }));
      await flush();
    }
    if (message) {
      expect(dialogText()).toBe(message);
      expect(bridge.exitRequested).toBe(0);
      await user.click(screen.getByRole('button', { name: 'OK' }));
    }
    await run.done;
    expect(bridge.exitRequested).toBe(1);
  });

  it('offers in Chinese with the Chinese notes', async () => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config({ notes: '通用说明', notesEn: 'English notes' });
    const { start } = setup(bridge, 'zh');
    start();
    await flush();
    expect(dialogText()).toBe('发现新版本 0.2.0（当前 0.1.3）。\n\n通用说明\n\n是否现在下载安装包？');
    expect(screen.getByRole('button', { name: '稍后' })).toBeTruthy();
  });

  it('makes the whole page inert under the modal download of a mandatory update', async () => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config({ forceUpdate: true });
    const { user, api, start, container } = setup(bridge);
    const held = bridge.hold('download_update_installer');
    const run = start();
    await flush();
    await user.click(screen.getByRole('button', { name: 'Download' }));
    await held.called;

    const modal = screen.getByRole('dialog', { name: 'Downloading required update…' });
    expect(modal.getAttribute('aria-busy')).toBe('true');
    expect(within(modal).getByText('Please wait. Do not close the app.')).toBeTruthy();
    expect(within(modal).queryAllByRole('button')).toEqual([]);
    expect(within(modal).getByRole('progressbar').getAttribute('aria-valuenow')).toBeNull();
    act(() => bridge.emit('update-download-progress', { received: 300, total: 1000, percent: 30 }));
    expect(within(modal).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('30');

    // Everything beside the modal is inert, also a dialog that another flow asks for meanwhile, and
    // Escape answers nothing underneath.
    expect(container.hasAttribute('inert')).toBe(true);
    let answered = false;
    await act(async () => void api.alert('queued meanwhile').then(() => (answered = true)));
    const queued = screen.getByTestId('app-dialog-layer');
    expect(queued.hasAttribute('inert')).toBe(true);
    await user.keyboard('{Escape}');
    await user.keyboard('{Enter}');
    await flush();
    expect(answered).toBe(false);
    expect(run.settled()).toBe(false);

    held.resolve('/cache/velmori-tallymere_0.2.0_amd64.deb');
    await flush();
    expect(screen.queryByTestId('update-download-modal')).toBeNull();
    expect(container.hasAttribute('inert')).toBe(false);
    expect(queued.hasAttribute('inert')).toBe(false);
    // The queued alert came first; the install question waits behind it.
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(answered).toBe(true);
    expect(dialogText()).toBe('Download complete. Open the installer now?');
    await user.click(screen.getByRole('button', { name: 'Install' }));
    await run.done;
    expect(bridge.launchedInstallers).toEqual(['/cache/velmori-tallymere_0.2.0_amd64.deb']);
    expect(bridge.exitRequested).toBe(1);
  });

  it("a second check waits for the first one's download instead of starting another", async () => {
    const bridge = new FakeBridge();
    bridge.updateConfig = config();
    const { user, start } = setup(bridge);
    const held = bridge.hold('download_update_installer');
    const first = start();
    await flush();
    await user.click(screen.getByRole('button', { name: 'Download' }));
    await held.called;
    const second = start();
    await flush();
    await user.click(screen.getByRole('button', { name: 'Download' }));
    await flush();
    expect(bridge.callsOf('download_update_installer')).toHaveLength(1);

    held.resolve('/cache/a.deb');
    await flush();
    expect(bridge.callsOf('download_update_installer')).toHaveLength(2);
    await user.click(screen.getByRole('button', { name: 'Not now' }));
    await user.click(await screen.findByRole('button', { name: 'Not now' }));
    await Promise.all([first.done, second.done]);
  });

  it('exitApp does nothing outside the application window', async () => {
    const { exitApp } = await import('./update-check');
    delete window.__tallymere;
    await expect(exitApp()).resolves.toBeUndefined();
  });
});
