import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import type { RemoteUpdateConfig } from '../../native/records';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { UpdateReadyBanner } from './UpdateReadyBanner';
import {
  POLL_FIRST_DELAY_MS,
  POLL_INTERVAL_MS,
  useAppUpdateChecks,
  useBackgroundUpdatePoller,
  useInteractiveUpdateCheck,
} from './use-update-checks';

const CURRENT: Partial<RemoteUpdateConfig> = { version: '0.1.3' };
const NEWER: Partial<RemoteUpdateConfig> = {
  version: '0.2.0',
  downloadUrl: 'https://update.velmori.example/rel/velmori-tallymere_0.2.0_amd64.deb',
};
const SAVED = '/home/user/.cache/com.rk-lumen.ble-tallymere/velmori-tallymere_0.2.0_amd64.deb';

function serve(bridge: FakeBridge, fields: Partial<RemoteUpdateConfig>) {
  bridge.updateConfig = { ...(bridge.updateConfig as RemoteUpdateConfig), ...fields };
}

// Testing Library's user events wait on a timer of their own, which fake timers never run: clicks
// and keys are plain DOM events here.
const click = (el: HTMLElement) => act(() => void fireEvent.click(el));
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const dialogText = () => screen.getByRole('dialog').firstElementChild!.textContent;
let log: MockInstance<typeof console.log>;
const logged = () => log.mock.calls.map((c) => c.join(' '));

beforeEach(() => {
  vi.useFakeTimers();
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

/** The poller with an interactive check beside it (as Settings has) and the banner. */
function PollerPage({
  onForce = () => {},
  onCheck,
}: {
  onForce?: () => void;
  onCheck?: (run: () => Promise<void>) => void;
}) {
  useBackgroundUpdatePoller({ onForceUpdateReady: onForce });
  const check = useInteractiveUpdateCheck();
  onCheck?.(check);
  return <UpdateReadyBanner />;
}

describe('the background poller', () => {
  it('checks 120 s after start and then every 30 minutes counted from start, until the page goes', async () => {
    const bridge = new FakeBridge();
    const { unmount } = renderWithProviders(<PollerPage />, { bridge });
    const fetches = () => bridge.callsOf('fetch_remote_update_config').length;
    expect(logged()).toContain('[BgUpdate] poller started – first check in 120s, interval 1800s');

    await advance(POLL_FIRST_DELAY_MS - 1);
    expect(fetches()).toBe(0);
    await advance(1);
    expect(fetches()).toBe(1);
    expect(logged()).toContain('[BgUpdate] up to date (local=0.1.3, remote=0.1.3)');
    await advance(POLL_INTERVAL_MS - POLL_FIRST_DELAY_MS - 1);
    expect(fetches()).toBe(1);
    await advance(1); // 1,800 s after start, not 1,920 s
    expect(fetches()).toBe(2);
    await advance(POLL_FIRST_DELAY_MS);
    expect(fetches()).toBe(2);
    await advance(POLL_INTERVAL_MS - POLL_FIRST_DELAY_MS);
    expect(fetches()).toBe(3);

    unmount();
    expect(logged()).toContain('[BgUpdate] poller stopped');
    await advance(POLL_INTERVAL_MS * 2);
    expect(fetches()).toBe(3);
  });

  it('skips its turn while a foreground check runs, then downloads in the background and shows the banner', async () => {
    const bridge = new FakeBridge();
    serve(bridge, NEWER);
    let check!: () => Promise<void>;
    renderWithProviders(<PollerPage onCheck={(run) => (check = run)} />, { bridge });

    // The user leaves the offer of a Settings check open past the poller's first turn.
    let settled = false;
    void act(() => void check().then(() => (settled = true)));
    await advance(0);
    expect(dialogText()).toContain('A new version 0.2.0 is available');
    await advance(POLL_FIRST_DELAY_MS);
    expect(bridge.callsOf('fetch_remote_update_config')).toHaveLength(1);
    expect(logged()).toContain('[BgUpdate] skip – another update check is running');
    click(screen.getByRole('button', { name: 'Later' }));
    await advance(0);
    expect(settled).toBe(true);
    expect(screen.queryByRole('status')).toBeNull();

    // The next turn downloads by itself, with the thin bar and no question, and leaves the banner.
    const held = bridge.hold('download_update_installer');
    await advance(POLL_INTERVAL_MS - POLL_FIRST_DELAY_MS);
    expect(await held.called).toEqual({ url: NEWER.downloadUrl });
    expect(screen.getByRole('progressbar', { name: 'Downloading update…' })).toBeTruthy();
    expect(screen.queryByTestId('update-download-modal')).toBeNull();
    held.release();
    await advance(0);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(logged()).toEqual(
      expect.arrayContaining(['[BgUpdate] download progress: 0%', '[BgUpdate] download progress: 100%']),
    );
    expect(logged()).not.toContain('[BgUpdate] download progress: 50%');
    expect(logged()).toContain(`[BgUpdate] download complete: ${SAVED} (force=false)`);
    const banner = screen.getByRole('status');
    expect(within(banner).getByText('Update 0.2.0 is ready to install.')).toBeTruthy();

    // While the installer waits in the banner, the next turn does not even ask the server.
    await advance(POLL_INTERVAL_MS);
    expect(bridge.callsOf('fetch_remote_update_config')).toHaveLength(2);
    expect(logged()).toContain('[BgUpdate] skip – installer already ready');

    // Dismissed: the next turn downloads again and the banner comes back.
    click(within(banner).getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('status')).toBeNull();
    await advance(POLL_INTERVAL_MS);
    expect(bridge.callsOf('download_update_installer')).toHaveLength(2);
    expect(screen.getByText('Update 0.2.0 is ready to install.')).toBeTruthy();
  });

  it('installs from the banner and quits; a failed launch leaves the banner without a message', async () => {
    const bridge = new FakeBridge();
    serve(bridge, NEWER);
    renderWithProviders(<PollerPage />, { bridge });
    await advance(POLL_FIRST_DELAY_MS);

    bridge.failNext('launch_update_installer', 'launch installer failed: No such file or directory');
    click(screen.getByRole('button', { name: 'Install now' }));
    await advance(0);
    expect(screen.getByText('Update 0.2.0 is ready to install.')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.exitRequested).toBe(0);

    click(screen.getByRole('button', { name: 'Install now' }));
    await advance(0);
    expect(bridge.launchedInstallers).toEqual([SAVED]);
    expect(bridge.exitRequested).toBe(1);
  });

  it.each([
    ['the description cannot be fetched', () => 'request failed: timed out', 'fetch config failed:'],
    [
      'the description is unusable',
      () => ({ ...NEWER, downloadUrl: 'http://x.example/a.deb' }),
      'invalid remote config, skipping',
    ],
  ])('says nothing when %s, and tries again at the next turn', async (_, reply, line) => {
    const bridge = new FakeBridge();
    const r = reply();
    if (typeof r === 'string') bridge.updateConfig = r;
    else serve(bridge, r);
    renderWithProviders(<PollerPage />, { bridge });
    await advance(POLL_FIRST_DELAY_MS);
    expect(
      vi
        .mocked(console.warn)
        .mock.calls.map((c) => c.join(' '))
        .some((l) => l.startsWith(`[BgUpdate] ${line}`)),
    ).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
    await advance(POLL_INTERVAL_MS - POLL_FIRST_DELAY_MS);
    expect(bridge.callsOf('fetch_remote_update_config')).toHaveLength(2);
  });

  it('hides the bar and says nothing when a background download fails', async () => {
    const bridge = new FakeBridge();
    serve(bridge, NEWER);
    bridge.failNext('download_update_installer', 'download stream failed: no data for 60 s');
    renderWithProviders(<PollerPage />, { bridge });
    await advance(POLL_FIRST_DELAY_MS);
    expect(vi.mocked(console.error).mock.calls[0]).toEqual([
      '[BgUpdate]',
      'download failed:',
      'download stream failed: no data for 60 s',
    ]);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(bridge.listenerCount('update-download-progress')).toBe(0);
  });

  it('does nothing outside the application window', async () => {
    renderWithProviders(<PollerPage />, { bridge: null });
    await advance(POLL_INTERVAL_MS);
    expect(logged()).toEqual([]);
  });
});

function AppChecks() {
  useAppUpdateChecks();
  return <UpdateReadyBanner />;
}

describe('the checks of the page', () => {
  it('run one silent check at start, once, whatever redraws the page', async () => {
    const bridge = new FakeBridge();
    bridge.updateConfig = 'request failed: Could not resolve host';
    const { rerender } = renderWithProviders(<AppChecks />, { bridge });
    await advance(0);
    rerender(<AppChecks />);
    await advance(0);
    expect(bridge.callsOf('fetch_remote_update_config')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('run no check outside the application window', async () => {
    renderWithProviders(<AppChecks />, { bridge: null });
    await advance(POLL_INTERVAL_MS);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['Install', [SAVED]],
    ['Escape', []],
    ['Exit app', []],
  ])('insist on a mandatory update downloaded in the background: %s, then quit', async (answer, launched) => {
    const bridge = new FakeBridge();
    serve(bridge, CURRENT);
    renderWithProviders(<AppChecks />, { bridge });
    await advance(0);
    expect(screen.queryByRole('dialog')).toBeNull();

    serve(bridge, { ...NEWER, forceUpdate: true, notesEn: 'Not shown here' });
    const held = bridge.hold('download_update_installer');
    await advance(POLL_FIRST_DELAY_MS);
    await held.called;
    // A background download keeps the thin bar, also for a mandatory update.
    expect(screen.getByRole('progressbar', { name: 'Downloading update…' })).toBeTruthy();
    expect(screen.queryByTestId('update-download-modal')).toBeNull();
    held.release();
    await advance(0);

    expect(dialogText()).toBe(
      'A required update 0.2.0 is available (you have 0.1.3).\n\nPlease download the installer to continue.',
    );
    expect(
      within(screen.getByRole('dialog'))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Exit app', 'Install']);
    expect(screen.queryByRole('status')).toBeNull();
    if (answer === 'Escape') act(() => void fireEvent.keyDown(document.body, { key: 'Escape' }));
    else click(screen.getByRole('button', { name: answer }));
    await advance(0);
    expect(bridge.launchedInstallers).toEqual(launched);
    expect(bridge.exitRequested).toBe(1);
  });
});
