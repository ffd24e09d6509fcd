import { act, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { BleDebugLogEntry } from '../../native/records';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { BLE_LOG_HISTORY_STORAGE_KEY } from '../../native/storage';
import { BleScanLogModal, LOG_TAKE_INTERVAL_MS } from './BleScanLogModal';

const A = 'aa:bb:cc:dd:ee:01';
const line = (i: number, fields: Partial<BleDebugLogEntry> = {}): BleDebugLogEntry => ({
  iso: '2025-03-07 09:05:00',
  trace: 'mfg_data',
  id: A,
  localName: 'VelmoriCounter-1',
  rssi: -58,
  detail: `Velmori CID 0x07D7 | n=${i}`,
  ...fields,
});

/** Lets the waiting lines in: the window takes them at most every LOG_TAKE_INTERVAL_MS, in a frame. */
const nextFrame = () =>
  act(() => new Promise<void>((r) => setTimeout(() => requestAnimationFrame(() => r()), LOG_TAKE_INTERVAL_MS)));

function renderLog(props: { scanActive?: boolean; onClose?: () => void } = {}, bridge = new FakeBridge()) {
  const onClose = props.onClose ?? vi.fn();
  const view = renderWithProviders(<BleScanLogModal open onClose={onClose} scanActive={props.scanActive ?? true} />, {
    bridge,
  });
  return { ...view, bridge, onClose };
}

const area = () => screen.getByTestId('ble-log-area');

describe('the scan log window', () => {
  it('is a modal dialog labelled by its title, and draws nothing while closed', async () => {
    const { rerender } = renderWithProviders(<BleScanLogModal open={false} onClose={() => {}} scanActive />, {
      bridge: new FakeBridge(),
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<BleScanLogModal open onClose={() => {}} scanActive />);
    const dialog = screen.getByRole('dialog', { name: 'BLE scan log' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.parentElement!.parentElement).toBe(document.body);
    await act(async () => {});
  });

  it.each([
    [true, 'Waiting for adverts… Enable Bluetooth / drivers if empty for too long.', false],
    [false, 'Start collection first; BLE scan events appear here once the adapter is scanning.', true],
  ])('with scanActive %s and no lines shows its hint texts', async (scanActive, text, needsScanBar) => {
    renderLog({ scanActive });
    await act(async () => {});
    expect(area().textContent).toBe(text);
    expect(
      screen.queryByText('Collection has not started: click «Start collection» on the left for new adverts.') !== null,
    ).toBe(needsScanBar);
  });

  it('appends received lines in order, keeps the newest 2,500 and stops listening when closed', async () => {
    const { bridge, unmount } = renderLog();
    await act(async () => {});
    expect(bridge.listenerCount('ble-debug-log')).toBe(1);
    for (let i = 1; i <= 2501; i++) bridge.emit('ble-debug-log', line(i));
    await nextFrame();
    const lines = area().textContent!.split('\n');
    expect(lines).toHaveLength(2500);
    expect(lines[0]).toContain('n=2');
    expect(lines.at(-1)).toBe(
      '[2025-03-07 09:05:00] mfg_data       aa:bb:cc:dd:ee:01 VelmoriCounter-1 RSSI:-58 | Velmori CID 0x07D7 | n=2501',
    );

    await userClick('Clear log');
    expect(area().textContent).toBe('Waiting for adverts… Enable Bluetooth / drivers if empty for too long.');
    bridge.emit('ble-debug-log', line(9));
    await nextFrame();
    expect(area().textContent).toContain('n=9');

    unmount();
    expect(bridge.listenerCount('ble-debug-log')).toBe(0);
  });

  it('shows the lines of outside texts as text, never as markup', async () => {
    const { bridge } = renderLog();
    await act(async () => {});
    bridge.emit('ble-debug-log', line(1, { localName: '<b>x</b>', detail: '<img src=x onerror=alert(1)>' }));
    await nextFrame();
    expect(area().querySelector('img, b')).toBeNull();
    expect(area().textContent).toContain('<img src=x onerror=alert(1)>');
  });

  it('shows a failed subscription in the amber bar and stays usable', async () => {
    const bridge = new FakeBridge().failListen('ble-debug-log', 'no bridge');
    renderLog({}, bridge);
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toMatch(/: no bridge$/);
    await userClick('Throughput');
    expect(screen.getByTestId('ble-log-metrics').textContent).toMatch(/^No GATT samples yet/);
  });

  it.each([
    ['the summary', null, /^GATT 2 samples: resolve 1 ms/],
    ['its failure', 'bridge broke', /^Could not read stats: bridge broke$/],
  ])('the throughput button shows %s', async (_, failure, text) => {
    const bridge = new FakeBridge();
    bridge.metrics = { ...bridge.metrics, gattSampleCount: 2, avgResolveMs: 1 };
    if (failure) bridge.failNext('ble_get_connection_metrics', failure);
    renderLog({}, bridge);
    await userClick('Throughput');
    expect(screen.getByTestId('ble-log-metrics').textContent).toMatch(text);
  });

  it('narrows to counters and to a device id while typing, with its empty texts', async () => {
    const { bridge, user } = renderLog();
    await act(async () => {});
    bridge.emit('ble-debug-log', line(1, { trace: 'scan_start', id: '—', localName: null, rssi: null, detail: null }));
    bridge.emit('ble-debug-log', line(2, { id: '11:22:33:44:55:66', localName: 'Phone', detail: 'mfg CID 0x004C' }));
    bridge.emit('ble-debug-log', line(3));
    await nextFrame();
    expect(area().textContent!.split('\n')).toHaveLength(3);

    await user.click(screen.getByRole('checkbox', { name: 'Filter devices' }));
    expect(area().textContent).toMatch(/n=3$/);
    expect(area().textContent!.split('\n')).toHaveLength(1);

    const field = screen.getByRole('textbox', { name: 'Device ID' });
    await user.type(field, 'EE01');
    expect(area().textContent).toMatch(/n=3$/);
    await user.type(field, '9');
    expect(area().textContent).toBe('No log lines for device ID «EE019».');
    await user.click(screen.getByRole('button', { name: 'Clear filter' }));
    expect((field as HTMLInputElement).value).toBe('');

    bridge.emit('ble-debug-log', line(4, { id: '—', trace: 'scan_info', localName: null, detail: '扫描已在进行中。' }));
    await user.click(screen.getByRole('button', { name: 'Clear log' }));
    bridge.emit('ble-debug-log', line(5, { id: '—', trace: 'scan_info', localName: null, detail: '扫描已在进行中。' }));
    await nextFrame();
    expect(area().textContent).toBe(
      'No adverts match filters (VelmoriCounter* names or CID 0x07D7 manufacturer payload).',
    );
  });

  it('moves with a drag of its header, but not from its buttons', async () => {
    renderLog();
    await act(async () => {});
    const header = screen.getByTestId('ble-log-header');
    const dialog = screen.getByRole('dialog');
    expect(header.className).toContain('cursor-grab');
    fireEvent.pointerDown(header, { button: 0, clientX: 100, clientY: 100, pointerId: 1 });
    expect(header.className).toContain('cursor-grabbing');
    fireEvent.pointerMove(header, { clientX: 130, clientY: 80, pointerId: 1 });
    expect(dialog.style.transform).toBe('translate(30px, -20px)');
    fireEvent.pointerUp(header, { pointerId: 1 });
    fireEvent.pointerMove(header, { clientX: 300, clientY: 300, pointerId: 1 });
    expect(dialog.style.transform).toBe('translate(30px, -20px)');

    fireEvent.pointerDown(screen.getByRole('button', { name: 'Close' }), {
      button: 0,
      clientX: 0,
      clientY: 0,
      pointerId: 2,
    });
    fireEvent.pointerMove(header, { clientX: 50, clientY: 50, pointerId: 2 });
    expect(dialog.style.transform).toBe('translate(30px, -20px)');
  });

  it('closes from its button and the backdrop, not from a click inside nor a text selection dragged out', async () => {
    const onClose = vi.fn();
    const { user } = renderLog({ onClose });
    await user.click(area());
    // Selecting lines: the press in the log, the release over the backdrop.
    const backdrop = screen.getByTestId('ble-log-backdrop');
    fireEvent.mouseDown(area());
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    await user.click(backdrop);
    await user.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('starts no text selection from its header, but lets its controls take a press', async () => {
    renderLog();
    await act(async () => {});
    // fireEvent answers false when the press's default action (a selection, a focus) was refused.
    expect(fireEvent.mouseDown(screen.getByTestId('ble-log-header'))).toBe(false);
    expect(fireEvent.mouseDown(screen.getByRole('heading', { name: 'BLE scan log' }))).toBe(false);
    expect(fireEvent.mouseDown(screen.getByRole('button', { name: 'Clear log' }))).toBe(true);
    expect(fireEvent.mouseDown(screen.getByRole('checkbox', { name: 'Filter devices' }))).toBe(true);
  });

  it('holds Tab inside and gives the focus back to the control that opened it, whichever way it closes', async () => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            open log
          </button>
          <BleScanLogModal open={open} onClose={() => setOpen(false)} scanActive />
        </>
      );
    }
    const { user } = renderWithProviders(<Opener />, { bridge: new FakeBridge() });
    const opener = screen.getByRole('button', { name: 'open log' });
    for (const close of ['{Escape}', 'Close', 'backdrop']) {
      await user.click(opener);
      await act(async () => {});
      const dialog = screen.getByRole('dialog', { name: 'BLE scan log' });
      expect(document.activeElement).toBe(dialog);
      for (let i = 0; i < 7; i++) {
        await user.tab();
        expect(dialog.contains(document.activeElement)).toBe(true);
      }
      if (close === '{Escape}') await user.keyboard(close);
      else
        await user.click(
          close === 'Close' ? screen.getByRole('button', { name: 'Close' }) : screen.getByTestId('ble-log-backdrop'),
        );
      await act(async () => {});
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
    }
  });
});

describe('the device-id field and its history', () => {
  it('remembers ids on Enter and blur, offers them filtered, and picks, removes and clears them', async () => {
    const { user } = renderLog();
    const field = screen.getByRole('textbox', { name: 'Device ID' });
    expect(screen.queryByRole('button', { name: 'Device ID history' })).toBeNull();
    await user.type(field, 'aa:bb{Enter}');
    await user.clear(field);
    await user.type(field, ' cc:dd ');
    await user.tab();
    expect(JSON.parse(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY)!)).toEqual(['cc:dd', 'aa:bb']);

    await user.clear(field);
    const toggle = screen.getByRole('button', { name: 'Device ID history' });
    await user.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    await user.type(field, 'A');
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['aa:bb']);
    await user.type(field, 'x');
    expect(screen.getByText('No matching history')).toBeTruthy();

    await user.clear(field);
    await user.click(screen.getByRole('button', { name: 'aa:bb' }));
    expect((field as HTMLInputElement).value).toBe('aa:bb');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(JSON.parse(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY)!)).toEqual(['aa:bb', 'cc:dd']);

    await user.click(toggle);
    await user.clear(field);
    await user.click(screen.getByRole('button', { name: 'Remove cc:dd from history' }));
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['aa:bb']);
    await user.click(screen.getByRole('button', { name: 'Clear all history' }));
    expect(screen.queryByRole('button', { name: 'Device ID history' })).toBeNull();
    expect(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY)).toBe('[]');
  });

  it('folds on a press outside its list', async () => {
    localStorage.setItem(BLE_LOG_HISTORY_STORAGE_KEY, '["aa:bb"]');
    const { user } = renderLog();
    const toggle = screen.getByRole('button', { name: 'Device ID history' });
    await user.click(toggle);
    await user.click(area());
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
  });

  it('answers Escape in layers: a queued dialog, then the history list, then the window', async () => {
    localStorage.setItem(BLE_LOG_HISTORY_STORAGE_KEY, '["aa:bb"]');
    let dialogs!: ReturnType<typeof useAppDialog>;
    function Grab() {
      dialogs = useAppDialog();
      return null;
    }
    const onClose = vi.fn();
    const { user } = renderWithProviders(
      <>
        <Grab />
        <BleScanLogModal open onClose={onClose} scanActive />
      </>,
      { bridge: new FakeBridge() },
    );
    const toggle = screen.getByRole('button', { name: 'Device ID history' });
    await user.click(toggle);

    let answered!: Promise<boolean>;
    await act(async () => {
      answered = dialogs.confirm('sure?');
    });
    // The dialog lies above the window: attached to the body after it.
    const layers = [...document.body.children];
    expect(layers.indexOf(screen.getByTestId('app-dialog-layer'))).toBeGreaterThan(
      layers.indexOf(screen.getByTestId('ble-log-backdrop')),
    );
    await user.keyboard('{Escape}');
    await expect(answered).resolves.toBe(false);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');

    await user.keyboard('{Escape}');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(onClose).not.toHaveBeenCalled();

    await user.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('reloads the history at every opening', async () => {
    const bridge = new FakeBridge();
    const { rerender, user } = renderWithProviders(<BleScanLogModal open onClose={() => {}} scanActive />, { bridge });
    expect(screen.queryByRole('button', { name: 'Device ID history' })).toBeNull();
    rerender(<BleScanLogModal open={false} onClose={() => {}} scanActive />);
    localStorage.setItem(BLE_LOG_HISTORY_STORAGE_KEY, '["ee:ff"]');
    rerender(<BleScanLogModal open onClose={() => {}} scanActive />);
    await user.click(screen.getByRole('button', { name: 'Device ID history' }));
    expect(within(screen.getByRole('list')).getByRole('button', { name: 'ee:ff' })).toBeTruthy();
  });
});

async function userClick(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
}
