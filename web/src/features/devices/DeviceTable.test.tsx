import { act, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { DeviceRow } from '../../native/records';
import { FAKE_TEXTS, FakeBridge } from '../../testing/fake-bridge';
import { deviceRow, snapshot } from '../../testing/fixtures';
import { renderWithProviders } from '../../testing/render';
import { DeviceTable, SYNC_TOAST_MS, type DeviceTableProps, type ScanLogWindowProps } from './DeviceTable';

const ID = 'aa:bb:cc:00:00:01';
const ready = (id = ID, fields: Partial<DeviceRow> = {}) =>
  deviceRow(id, { name: 'Wheel A', live: true, initReady: true, rssi: -58, ...fields });

/** A bridge whose link knows the device, initialised, during a scan. */
function linkWith(...ids: string[]): FakeBridge {
  const fake = new FakeBridge();
  fake.adapterChosen = true;
  fake.scanning = true;
  for (const id of ids) fake.devices.set(id, snapshot(id, { name: 'Wheel A', initReady: true }));
  return fake;
}

function renderTable(
  props: Partial<DeviceTableProps> = {},
  bridge: FakeBridge | null = linkWith(ID),
  fakeTimers = false,
) {
  const view = renderWithProviders(
    <DeviceTable
      rows={[ready()]}
      scanActive
      embedded
      onCollectChange={() => {}}
      onRemoveDevice={async () => {}}
      {...props}
    />,
    { bridge, fakeTimers },
  );
  return view;
}

const dialog = () => screen.queryByRole('dialog');
const dialogText = () => dialog()?.firstElementChild?.textContent;
const ok = () => screen.getByRole('button', { name: 'OK' });
const rowOf = (id: string) => document.querySelector(`tr[data-device-id="${id}"]`) as HTMLElement;

describe('the table', () => {
  it('shows its empty state across all eleven columns', () => {
    renderTable({ rows: [] });
    expect(screen.getByTestId('devices-count').textContent).toBe('Total 0 · online 0 · offline 0');
    const headers = screen.getAllByRole('columnheader').map((h) => h.textContent);
    expect(headers).toEqual([
      'Collect',
      'Name (ID)',
      'Signal',
      'Interval Δ laps',
      'Today laps',
      'Speed',
      'Updated',
      'Synced',
      'LED',
      'Sync time',
      'Remove',
    ]);
    const cell = screen.getByRole('cell', { name: 'No devices yet' });
    expect(cell.getAttribute('colspan')).toBe('11');
  });

  it('formats a live row and counts online and offline rows', () => {
    renderTable({
      rows: [
        ready(ID, { incremental: -3, todayCount: 412, speed: 2.25, updatedAt: '2025-03-07 09:05:00', rssi: -70 }),
        deviceRow('aa:bb:cc:00:00:02', { name: 'Wheel B' }),
      ],
    });
    expect(screen.getByTestId('devices-count').textContent).toBe('Total 2 · online 1 · offline 1');
    const cells = within(rowOf(ID))
      .getAllByRole('cell')
      .map((c) => c.textContent);
    expect(cells.slice(1, 8)).toEqual([
      `Wheel AID: ${ID}`,
      '-70\u202fdBm',
      '0',
      '412',
      '2.3\u202flaps/min',
      '2025-03-07 09:05:00',
      'Ready',
    ]);
    const offline = within(rowOf('aa:bb:cc:00:00:02'))
      .getAllByRole('cell')
      .map((c) => c.textContent);
    expect(offline.slice(2, 8)).toEqual(['—', '0', '0', '0.0\u202flaps/min', '—', 'Offline']);
    expect(rowOf('aa:bb:cc:00:00:02').title).toBe('Waiting for broadcast data from this device');
  });

  it('disables the actions of an offline row but keeps its removal', () => {
    renderTable({ rows: [deviceRow(ID, { name: 'Wheel A' })] });
    const row = within(rowOf(ID));
    for (const name of ['Collect data for Wheel A', 'Rename Wheel A', 'Sync time Wheel A']) {
      const b = row.getByRole(name.startsWith('Collect') ? 'checkbox' : 'button', { name });
      expect(b).toHaveProperty('disabled', true);
    }
    const led = row.getByRole('button', { name: 'Waiting for broadcast data from this device' });
    expect(led).toHaveProperty('disabled', true);
    expect(led.title).toBe('Waiting for broadcast data from this device');
    expect(row.getByRole('button', { name: 'Remove Wheel A from list' })).toHaveProperty('disabled', false);
  });

  it.each([
    [
      'initialising',
      { initReady: false },
      'Device syncing Wheel A',
      'Device is syncing (date/name). Try again shortly.',
      'Syncing',
    ],
    ['ready', {}, 'Flash LED Wheel A', 'Flash', 'Ready'],
  ])('names the LED button of a %s row', (_, fields, aria, title, badge) => {
    renderTable({ rows: [ready(ID, fields)] });
    const led = within(rowOf(ID)).getByRole('button', { name: aria });
    expect(led.title).toBe(title);
    expect(within(rowOf(ID)).getByText(badge)).toBeTruthy();
  });

  it('flips the collect switch through the page shell', async () => {
    const onCollectChange = vi.fn();
    const { user } = renderTable({ rows: [ready(ID, { collect: false })], onCollectChange });
    const box = screen.getByRole('checkbox', { name: 'Collect data for Wheel A' });
    expect(box.getAttribute('aria-checked')).toBe('false');
    expect(box.title).toBe('Not collecting data for this device');
    await user.click(box);
    expect(onCollectChange).toHaveBeenCalledWith(ID, true);
  });

  it('refuses every action in demo mode and answers the footer with the demo text', async () => {
    const fake = linkWith(ID);
    const { user } = renderTable(
      { demoPresentationMode: true, onCollectChange: undefined, onRemoveDevice: undefined },
      fake,
    );
    expect(screen.getByText('Demo (not live BLE)')).toBeTruthy();
    const row = within(rowOf(ID));
    for (const b of [...row.getAllByRole('button'), row.getByRole('checkbox')])
      expect(b).toHaveProperty('disabled', true);

    await user.click(screen.getByRole('button', { name: 'BLE scan log (debug)' }));
    expect(dialogText()).toBe('Demo version only — this feature is unavailable.');
    expect(fake.calls).toEqual([]);
  });

  it.each([
    [
      'Flash LED Wheel A',
      'Start collection on the left first to cache devices; LED flash uses this Bluetooth adapter.',
    ],
    [
      'Sync time Wheel A',
      'Start collection on the left first to cache devices; time sync uses this Bluetooth adapter.',
    ],
  ])('%s without a running collection alerts and sends nothing', async (name, text) => {
    const fake = linkWith(ID);
    const { user } = renderTable({ scanActive: false }, fake);
    await user.click(screen.getByRole('button', { name }));
    expect(dialogText()).toBe(text);
    expect(fake.calls).toEqual([]);
  });
});

describe('flash LED', () => {
  it('shows the connecting toast for a device not yet connected, animates from the started event until the reply', async () => {
    const fake = linkWith(ID);
    const held = fake.hold('ble_flash_device_led');
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Flash LED Wheel A' }));
    await held.called;

    expect(screen.getByRole('status').textContent).toBe('Connecting…');
    const led = () => within(rowOf(ID)).getAllByRole('button')[1];
    expect(led().getAttribute('aria-label')).toBe('Sending flash command Wheel A');
    expect(led().getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('button', { name: 'BLE scan log (debug)' })).toHaveProperty('disabled', true);

    act(() => fake.emit('flash-led-started', { deviceId: ID }));
    expect(screen.queryByRole('status')).toBeNull();
    expect(led().getAttribute('aria-label')).toBe('Flashing LED Wheel A');
    expect(led().title).toBe('Flashing…');
    expect(led().querySelector('svg')!.getAttribute('class')).toContain('animate-flash-led');

    await act(async () => held.resolve('闪灯完成：flashledOK'));
    expect(led().getAttribute('aria-label')).toBe('Flash LED Wheel A');
    expect(led().querySelector('svg')!.getAttribute('class') ?? '').not.toContain('animate-flash-led');
    expect(led().getAttribute('aria-busy')).toBeNull();
    expect(dialog()).toBeNull();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['ble_is_device_connected', 'ble_flash_device_led']);
  });

  it('opens no connecting toast for a device already connected', async () => {
    const fake = linkWith(ID);
    fake.connectedIds.add(ID);
    const held = fake.hold('ble_flash_device_led');
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Flash LED Wheel A' }));
    await held.called;
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => held.release());
  });

  it.each([
    ['等待设备应答超时：20 秒内未收到 flashledOK。', null],
    ['BLE operation Timed Out', null],
    ['request timeout', null],
    ['GATT discover_services 失败：disconnected', 'Flash failed: GATT discover_services 失败：disconnected'],
  ])('failing with %j alerts %j and clears the busy state', async (error, alertText) => {
    const fake = linkWith(ID).failNext('ble_flash_device_led', error);
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Flash LED Wheel A' }));
    await act(async () => {});
    expect(dialogText() ?? null).toBe(alertText);
    if (alertText) {
      // Busy until the alert is dismissed.
      expect(screen.getByRole('button', { name: 'BLE scan log (debug)' })).toHaveProperty('disabled', true);
      await user.click(ok());
    }
    expect(screen.getByRole('button', { name: 'Flash LED Wheel A' })).toHaveProperty('disabled', false);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('ends like a failed flash when the connection check fails', async () => {
    const fake = linkWith(ID).failNext('ble_is_device_connected', '检查连接状态失败：bus gone');
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Flash LED Wheel A' }));
    await act(async () => {});
    expect(dialogText()).toBe('Flash failed: 检查连接状态失败：bus gone');
    expect(fake.callsOf('ble_flash_device_led')).toEqual([]);
  });
});

describe('rename', () => {
  it('saves the trimmed name with Enter and closes the editor', async () => {
    const fake = linkWith(ID);
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    const field = screen.getByRole('textbox', { name: `Edit device name ${ID}` });
    expect(document.activeElement).toBe(field);
    expect((field as HTMLInputElement).value).toBe('Wheel A');
    expect(screen.getByText('Max 12 chars')).toBeTruthy();

    await user.clear(field);
    await user.type(field, '  跑轮一号  {Enter}');
    await act(async () => {});
    expect(fake.callsOf('ble_set_device_name')).toEqual([{ deviceId: ID, name: '跑轮一号' }]);
    expect(screen.queryByRole('textbox')).toBeNull();
  });

  it('closes with Escape and sends nothing', async () => {
    const fake = linkWith(ID);
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    await user.type(screen.getByRole('textbox'), 'x{Escape}');
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['Escape', async (user: ReturnType<typeof renderTable>['user']) => user.keyboard('{Escape}')],
    [
      'Cancel',
      async (user: ReturnType<typeof renderTable>['user']) =>
        user.click(screen.getByRole('button', { name: 'Cancel' })),
    ],
    ['a saved name', async (user: ReturnType<typeof renderTable>['user']) => user.keyboard('{Enter}')],
  ])('gives the focus back to the pencil when closed by %s', async (_, close) => {
    const { user } = renderTable();
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    expect(document.activeElement).toBe(screen.getByRole('textbox'));
    await close(user);
    await act(async () => {});
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: /^Rename / }));
  });

  it.each([
    ['   ', 'Device name cannot be empty'],
    ['a/b', 'Device name cannot contain "/"'],
    ['🐹'.repeat(13), 'Name may be up to 12 characters'],
  ])('refuses %j with %j and keeps the editor open', async (typed, text) => {
    const fake = linkWith(ID);
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    const field = screen.getByRole('textbox');
    await user.clear(field);
    await user.type(field, typed);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(dialogText()).toBe(text);
    await user.click(ok());
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe(typed);
    expect(fake.calls).toEqual([]);
  });

  it('keeps the typed name after a failed rename and disables the editor while it runs', async () => {
    const fake = linkWith(ID);
    const held = fake.hold('ble_set_device_name');
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    const field = screen.getByRole('textbox');
    await user.clear(field);
    await user.type(field, 'Wheel Z');
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await held.called;
    expect(field).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Saving…' })).toHaveProperty('disabled', true);

    await act(async () =>
      held.reject(
        '等待设备应答超时：12 秒内未收到 SetNameOK。\n命令已写入，请检查设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。',
      ),
    );
    expect(dialogText()).toBe(
      'Rename failed: 等待设备应答超时：12 秒内未收到 SetNameOK。\n命令已写入，请检查设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。',
    );
    await user.click(ok());
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('Wheel Z');
    expect(screen.getByRole('textbox')).toHaveProperty('disabled', false);
  });

  it('checks the row again at saving time: a row gone offline is refused', async () => {
    const fake = linkWith(ID);
    function Harness() {
      const [rows, setRows] = useState([ready()]);
      return (
        <>
          <button type="button" onClick={() => setRows([ready(ID, { live: false })])}>
            drop
          </button>
          <DeviceTable rows={rows} scanActive onRemoveDevice={async () => {}} />
        </>
      );
    }
    const { user } = renderWithProviders(<Harness />, { bridge: fake });
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    await user.click(screen.getByRole('button', { name: 'drop' }));
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(dialogText()).toBe('Waiting for broadcast data from this device');
    expect(fake.calls).toEqual([]);
  });

  it('shows a name that arrives from the page shell as text, never as markup', () => {
    renderTable({ rows: [ready(ID, { name: '<img src=x onerror=alert(1)>' })] });
    expect(rowOf(ID).querySelector('img')).toBeNull();
    expect(within(rowOf(ID)).getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
  });
});

describe('sync time', () => {
  it('shows the reply in a toast that closes after 2,500 ms even while the rows keep changing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = linkWith(ID);
    let setRows!: (rows: DeviceRow[]) => void;
    function Harness() {
      const [rows, set] = useState([ready()]);
      setRows = set;
      return <DeviceTable rows={rows} scanActive />;
    }
    const { user } = renderWithProviders(<Harness />, { bridge: fake, fakeTimers: true });
    await user.click(screen.getByRole('button', { name: 'Sync time Wheel A' }));
    await act(async () => {});
    expect(screen.getByRole('status').textContent).toBe(FAKE_TEXTS.syncOk);

    for (let i = 1; i <= 4; i++) {
      act(() => {
        setRows([ready(ID, { todayCount: i, rssi: -50 - i })]);
        vi.advanceTimersByTime(600);
      });
    }
    expect(screen.getByRole('status')).toBeTruthy();
    act(() => vi.advanceTimersByTime(SYNC_TOAST_MS - 2400));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('alerts the device link text on failure and shows the busy label meanwhile', async () => {
    const fake = linkWith(ID);
    const held = fake.hold('ble_sync_device_time');
    const { user } = renderTable({}, fake);
    await user.click(screen.getByRole('button', { name: 'Sync time Wheel A' }));
    await held.called;
    expect(screen.getByRole('button', { name: 'Sync time Wheel A' }).textContent).toBe('Working…');
    expect(screen.getByRole('button', { name: 'Remove Wheel A from list' })).toHaveProperty('disabled', true);
    await act(async () => held.reject(FAKE_TEXTS.initPending));
    expect(dialogText()).toBe(`Time sync failed: ${FAKE_TEXTS.initPending}`);
  });
});

describe('remove', () => {
  it('asks first, closes the editor of the row, and waits for the page shell', async () => {
    const onRemoveDevice = vi.fn(async () => {});
    const { user } = renderTable({ onRemoveDevice });
    await user.click(screen.getByRole('button', { name: 'Rename Wheel A' }));
    await user.click(screen.getByRole('button', { name: 'Remove Wheel A from list' }));
    expect(dialogText()).toBe(
      'Remove "Wheel A" from the device list?\n\nHistorical sample data in the database will be kept.',
    );
    await user.click(within(dialog()!).getByRole('button', { name: 'Cancel' }));
    expect(onRemoveDevice).not.toHaveBeenCalled();
    expect(screen.getByRole('textbox')).toBeTruthy();

    await user.click(screen.getByRole('button', { name: 'Remove Wheel A from list' }));
    await user.click(within(dialog()!).getByRole('button', { name: 'Remove' }));
    expect(onRemoveDevice).toHaveBeenCalledWith(ID);
    expect(screen.queryByRole('textbox')).toBeNull();
  });
});

describe('the scan log button', () => {
  it('opens the window the page shell hands in, and closes it', async () => {
    const seen: ScanLogWindowProps[] = [];
    function Stub(props: ScanLogWindowProps) {
      seen.push(props);
      return (
        <button type="button" onClick={props.onClose}>
          close log
        </button>
      );
    }
    const { user } = renderTable({ ScanLogWindow: Stub, scanActive: false });
    await user.click(screen.getByRole('button', { name: 'BLE scan log (debug)' }));
    expect(seen.at(-1)).toMatchObject({ open: true, scanActive: false });
    await user.click(screen.getByRole('button', { name: 'close log' }));
    expect(screen.queryByRole('button', { name: 'close log' })).toBeNull();
  });
});
