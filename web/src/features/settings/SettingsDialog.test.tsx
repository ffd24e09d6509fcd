import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bleStopScan } from '../../native/commands';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { BLE_LOG_HISTORY_STORAGE_KEY, LOCALE_STORAGE_KEY } from '../../native/storage';
import { reloadPage } from './page-reload';
import { SettingsButton, type SettingsButtonProps } from './SettingsButton';

vi.mock('./page-reload', () => ({ reloadPage: vi.fn() }));

beforeEach(() => vi.mocked(reloadPage).mockReset());

function props(fields: Partial<SettingsButtonProps> = {}): SettingsButtonProps {
  return {
    demoPresentationMode: false,
    demoPreviewOpen: false,
    demoPreviewBusy: false,
    onToggleDemoPreview: vi.fn(),
    collecting: false,
    onStopCollecting: vi.fn(async () => {}),
    onAfterLiveClear: vi.fn(),
    checkForUpdates: vi.fn(async () => {}),
    ...fields,
  };
}

async function openSettings(
  bridge: FakeBridge | null,
  fields: Partial<SettingsButtonProps> = {},
  locale: 'en' | 'zh' = 'en',
) {
  const p = props(fields);
  const rendered = renderWithProviders(<SettingsButton {...p} />, { bridge, locale });
  await rendered.user.click(screen.getByRole('button', { name: locale === 'en' ? 'Settings' : '设置' }));
  await act(async () => {});
  return { ...rendered, props: p };
}

const settings = () => screen.getByRole('dialog', { name: 'Settings' });
const button = (name: string) => within(settings()).getByRole('button', { name });
const question = () => screen.getAllByRole('dialog').at(-1)!.firstElementChild!.textContent;
const headings = () =>
  within(settings())
    .getAllByRole('heading', { level: 3 })
    .map((h) => h.textContent);

describe('the Settings dialog', () => {
  it('shows every section inside the application window, and opens and closes as a dialog should', async () => {
    const { user } = await openSettings(new FakeBridge());
    expect(headings()).toEqual([
      'Check for updates',
      'Demo preview',
      'Clear data',
      'Application logs',
      'Reset application',
    ]);

    await user.click(button('Close'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();

    // A press that starts inside the box and ends on the dimmed area keeps it open; a click on the
    // dimmed area closes it.
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    const layer = screen.getByTestId('settings-layer');
    fireEvent.mouseDown(settings());
    fireEvent.mouseUp(layer);
    fireEvent.click(layer);
    expect(settings()).toBeTruthy();
    await user.click(layer);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps Tab and Shift+Tab inside itself and hands the focus back to its button when it closes', async () => {
    const { user } = await openSettings(new FakeBridge());
    const stops: string[] = [];
    for (let i = 0; i < 9; i++) {
      await user.tab();
      expect(settings().contains(document.activeElement)).toBe(true);
      stops.push(document.activeElement!.getAttribute('aria-label') ?? document.activeElement!.textContent ?? '');
    }
    // The header's Close, the enabled controls of the cards in order, then round to Close again.
    expect(stops).toEqual([
      'Close',
      'Check for updates',
      'Switch to demo',
      'Clear data',
      'Application logs',
      'Open log folder',
      'Clear logs',
      'Reset application',
      'Close',
    ]);
    await user.tab({ shift: true });
    expect(document.activeElement!.textContent).toBe('Reset application');

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Settings' }));
  });

  it('outside the application window: no preview section, disabled log controls and clear, desktop-only answers', async () => {
    const p = { demoPresentationMode: true, onToggleDemoPreview: undefined };
    const { user } = await openSettings(null, p);
    expect(headings()).toEqual(['Check for updates', 'Clear data', 'Application logs', 'Reset application']);
    expect(within(settings()).getByRole('switch', { name: 'Application logs' }).hasAttribute('disabled')).toBe(true);
    for (const name of ['Open log folder', 'Clear logs', 'Clear data'])
      expect(button(name).hasAttribute('disabled')).toBe(true);
    expect(within(settings()).getByText('Delete all records from the demo database.')).toBeTruthy();

    await user.click(button('Check for updates'));
    expect(question()).toBe('Update check is only available in the desktop app.');
    await user.click(screen.getByRole('button', { name: 'OK' }));
    await user.click(button('Reset application'));
    expect(question()).toBe('This action is only available in the desktop app.');
    await user.click(screen.getByRole('button', { name: 'OK' }));
  });

  it('runs the update check once at a time and shows it busy, also after closing and reopening', async () => {
    let finish!: () => void;
    const checkForUpdates = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const { user } = await openSettings(new FakeBridge(), { checkForUpdates });
    await user.click(button('Check for updates'));
    expect(button('Checking…').hasAttribute('disabled')).toBe(true);
    expect(button('Clear data').hasAttribute('disabled')).toBe(true);
    expect(button('Reset application').hasAttribute('disabled')).toBe(true);

    await user.click(button('Close'));
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    expect(button('Checking…')).toBeTruthy();
    await act(async () => finish());
    expect(button('Check for updates').hasAttribute('disabled')).toBe(false);
    expect(checkForUpdates).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      { demoPreviewOpen: false, demoPreviewBusy: false },
      'Switch to demo',
      'false',
      false,
      'Switch to demo data to preview the UI without affecting live collection.',
    ],
    [
      { demoPreviewOpen: true, demoPreviewBusy: false },
      'Switch to live',
      'true',
      false,
      'Previewing demo data. Live collection is unchanged.',
    ],
    [
      { demoPreviewOpen: true, demoPreviewBusy: true },
      'Loading demo…',
      'true',
      true,
      'Previewing demo data. Live collection is unchanged.',
    ],
  ])('draws the preview switch for %j', async (state, label, pressed, disabled, desc) => {
    const { user, props: p } = await openSettings(new FakeBridge(), {
      ...state,
      demoPresentationMode: state.demoPreviewOpen,
    });
    const toggle = button(label);
    expect(toggle.getAttribute('aria-pressed')).toBe(pressed);
    expect(toggle.hasAttribute('disabled')).toBe(disabled);
    expect(within(settings()).getByText(desc)).toBeTruthy();
    if (!disabled) {
      await user.click(toggle);
      expect(p.onToggleDemoPreview).toHaveBeenCalledTimes(1);
    }
  });

  it('in demo mode inside the window: clear data is off with the demo text, check and reset stay on', async () => {
    await openSettings(new FakeBridge(), { demoPresentationMode: true, demoPreviewOpen: true });
    expect(button('Clear data').hasAttribute('disabled')).toBe(true);
    expect(within(settings()).getByText('Delete all records from the demo database.')).toBeTruthy();
    expect(button('Check for updates').hasAttribute('disabled')).toBe(false);
    expect(button('Reset application').hasAttribute('disabled')).toBe(false);
  });

  it('clears the live data after asking, and keeps the table when the store refuses', async () => {
    const bridge = new FakeBridge().seedSamples([{ deviceId: 'aa:bb:cc:dd:ee:01' }]);
    bridge.hidden.add('aa:bb:cc:dd:ee:02');
    const { user, props: p } = await openSettings(bridge);

    await user.click(button('Clear data'));
    expect(question()).toBe(
      'Delete all sampled rows in the database? The device list clears too (new samples can still arrive while collecting). Cannot be undone.',
    );
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('clear_all_devices')).toEqual([]);

    bridge.failNext('clear_all_devices', 'database is locked');
    await user.click(button('Clear data'));
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(question()).toBe('Clear failed: database is locked');
    expect(button('Clearing…').hasAttribute('disabled')).toBe(true);
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(p.onAfterLiveClear).not.toHaveBeenCalled();

    await user.click(button('Clear data'));
    await user.click(screen.getByRole('button', { name: 'OK' }));
    await act(async () => {});
    expect(bridge.samples).toEqual([]);
    expect(bridge.hidden.size).toBe(0);
    expect(p.onAfterLiveClear).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(button('Clear data').hasAttribute('disabled')).toBe(false);
  });

  it('shows the log switch on until the native side answers, switches it, and keeps it when switching fails', async () => {
    const bridge = new FakeBridge();
    bridge.logEnabled = false;
    const held = bridge.hold('get_log_enabled');
    const { user } = await openSettings(bridge);
    const logSwitch = () => within(settings()).getByRole('switch', { name: 'Application logs' });
    expect(logSwitch().getAttribute('aria-checked')).toBe('true');
    await act(async () => held.release());
    expect(logSwitch().getAttribute('aria-checked')).toBe('false');

    bridge.failNext('set_log_enabled', 'permission denied');
    await user.click(logSwitch());
    expect(bridge.callsOf('set_log_enabled')).toEqual([{ enabled: true }]);
    expect(logSwitch().getAttribute('aria-checked')).toBe('false');
    expect(screen.getAllByRole('dialog')).toHaveLength(1);

    await user.click(logSwitch());
    expect(logSwitch().getAttribute('aria-checked')).toBe('true');
    expect(bridge.logEnabled).toBe(true);

    // Reopening asks again; a failed answer leaves the last value shown.
    bridge.failNext('get_log_enabled', 'poisoned lock: another task failed inside');
    await user.click(button('Close'));
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    await act(async () => {});
    expect(bridge.callsOf('get_log_enabled')).toHaveLength(2);
    expect(logSwitch().getAttribute('aria-checked')).toBe('true');
  });

  it('opens the log folder at every press and clears the logs after asking', async () => {
    const bridge = new FakeBridge();
    bridge.logFileCount = 3;
    const { user } = await openSettings(bridge);
    await user.click(button('Open log folder'));
    await user.click(button('Open log folder'));
    expect(bridge.logDirOpened).toBe(2);

    await user.click(button('Clear logs'));
    expect(question()).toBe('Delete all log files? This cannot be undone.');
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('clear_log_files')).toEqual([]);

    for (const count of [3, 0]) {
      await user.click(button('Clear logs'));
      await user.click(screen.getByRole('button', { name: 'OK' }));
      expect(question()).toBe(`Cleared ${count} log file(s).`);
      expect(button('Clearing…').hasAttribute('disabled')).toBe(true);
      await user.click(screen.getByRole('button', { name: 'OK' }));
      expect(button('Clear logs').hasAttribute('disabled')).toBe(false);
    }
  });

  it('resets the application: stops collecting first, forgets the preferences and reloads', async () => {
    const bridge = new FakeBridge().seedSamples([{ deviceId: 'aa:bb:cc:dd:ee:01' }]);
    localStorage.setItem(LOCALE_STORAGE_KEY, 'zh');
    localStorage.setItem(BLE_LOG_HISTORY_STORAGE_KEY, '["aa:bb"]');
    const held = bridge.hold('factory_reset_application');
    const onStopCollecting = vi.fn(async () => void (await bleStopScan()));
    const { user } = await openSettings(bridge, { collecting: true, onStopCollecting }, 'zh');

    await user.click(within(screen.getByRole('dialog', { name: '设置' })).getByRole('button', { name: '重置应用' }));
    expect(question()).toBe(
      '将永久删除全部采集数据、设备名称、演示数据与本地偏好设置，并重新加载应用。此操作不可恢复。是否继续？',
    );
    await user.click(screen.getByRole('button', { name: '确定' }));
    await held.called;
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c !== 'get_log_enabled')).toEqual([
      'ble_stop_scan',
      'factory_reset_application',
    ]);
    expect(screen.getByRole('button', { name: '重置中…' }).hasAttribute('disabled')).toBe(true);
    expect(reloadPage).not.toHaveBeenCalled();

    await act(async () => held.release());
    expect(bridge.samples).toEqual([]);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
    expect(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY)).toBeNull();
    expect(reloadPage).toHaveBeenCalledTimes(1);
  });

  it('a declined or failed reset changes nothing, and the failure keeps "Resetting…" until dismissed', async () => {
    const bridge = new FakeBridge();
    localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
    const { user, props: p } = await openSettings(bridge, { collecting: true });

    // Escape on the question cancels only the question; the second Escape closes Settings.
    await user.click(button('Reset application'));
    await user.keyboard('{Escape}');
    expect(settings()).toBeTruthy();
    expect(bridge.callsOf('factory_reset_application')).toEqual([]);
    expect(p.onStopCollecting).not.toHaveBeenCalled();

    bridge.failNext('factory_reset_application', 'poisoned lock: another task failed inside');
    await user.click(button('Reset application'));
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(question()).toBe('Reset failed: poisoned lock: another task failed inside');
    expect(button('Resetting…').hasAttribute('disabled')).toBe(true);
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(button('Reset application').hasAttribute('disabled')).toBe(false);
    expect(p.onStopCollecting).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('en');
    expect(reloadPage).not.toHaveBeenCalled();

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
