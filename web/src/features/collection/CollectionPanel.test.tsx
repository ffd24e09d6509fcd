import { act, fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge, FAKE_TEXTS } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { CollectionPanel } from './CollectionPanel';

function Harness({ demo = false, onInterval }: { demo?: boolean; onInterval?: (m: number) => void }) {
  const [collecting, setCollecting] = useState(false);
  const [interval, setInterval] = useState(1);
  return (
    <>
      <output data-testid="state">{collecting ? 'started' : 'stopped'}</output>
      <CollectionPanel
        intervalMin={interval}
        onIntervalMinChange={(m) => {
          setInterval(m);
          onInterval?.(m);
        }}
        onCollectionChange={setCollecting}
        collecting={collecting}
        demoPresentationMode={demo}
      />
    </>
  );
}

const state = () => screen.getByTestId('state').textContent;
const dialog = () => screen.queryByRole('dialog')?.firstElementChild?.textContent ?? null;

describe('the collection panel', () => {
  it('checks the adapter, starts the scan, shows the indicator, and stops', async () => {
    const bridge = new FakeBridge();
    const { user } = renderWithProviders(<Harness />, { bridge });

    await user.click(screen.getByRole('button', { name: 'Start collection' }));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['ble_check_adapter', 'ble_start_scan']);
    expect(state()).toBe('started');
    expect(screen.getByRole('status', { name: 'Collecting' }).textContent).toContain('Collecting data');

    await user.click(screen.getByRole('button', { name: 'Stop collection' }));
    expect(bridge.calls.map((c) => c.cmd).at(-1)).toBe('ble_stop_scan');
    expect(state()).toBe('stopped');
    expect(screen.queryByRole('status', { name: 'Collecting' })).toBeNull();
  });

  it('keeps the button busy while its alert is open after a failed adapter check, and never starts the scan', async () => {
    const bridge = new FakeBridge();
    bridge.adapterPresent = false;
    const { user } = renderWithProviders(<Harness />, { bridge });

    await user.click(screen.getByRole('button', { name: 'Start collection' }));
    expect(dialog()).toBe(
      `Bluetooth is unavailable. Please make sure Bluetooth is enabled in system settings and the adapter is working.\n\n${FAKE_TEXTS.noAdapter}`,
    );
    const busy = screen.getByRole('button', { name: 'Checking Bluetooth…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.callsOf('ble_start_scan')).toEqual([]);

    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(screen.getByRole('button', { name: 'Start collection' })).toBeTruthy();
    expect(state()).toBe('stopped');
  });

  it.each([
    ['a start the shell does not know', 'ble_start_scan', 'Command ble_start_scan not found', 'start'],
    ['a failed stop', 'ble_stop_scan', 'stop refused', 'stop'],
  ] as const)('shows the needs-the-window alert for %s', async (_, cmd, error, phase) => {
    const bridge = new FakeBridge();
    const { user } = renderWithProviders(<Harness />, { bridge });
    if (phase === 'stop') await user.click(screen.getByRole('button', { name: 'Start collection' }));
    bridge.failNext(cmd, error);
    await user.click(screen.getByRole('button', { name: phase === 'stop' ? 'Stop collection' : 'Start collection' }));
    expect(dialog()).toBe(`The Bluetooth scan must run inside the desktop application window. ${error}`);
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(state()).toBe(phase === 'stop' ? 'started' : 'stopped');
  });

  it('ignores a second press while a command is under way', async () => {
    const bridge = new FakeBridge();
    const held = bridge.hold('ble_check_adapter');
    renderWithProviders(<Harness />, { bridge });
    const button = screen.getByRole('button', { name: 'Start collection' });
    fireEvent.click(button);
    fireEvent.click(button);
    await held.called;
    expect(screen.getByRole('button', { name: 'Checking Bluetooth…' })).toBeTruthy();
    await act(async () => held.release());
    expect(bridge.callsOf('ble_check_adapter')).toHaveLength(1);
    expect(state()).toBe('started');
  });

  it.each([
    ['0', 1],
    ['-2', 1],
    ['', 1],
    ['2.5', 2.5],
    ['5', 5],
    ['1440', 1440],
    ['40000', 1440],
  ])('turns the interval entry %j into %j', async (entry, minutes) => {
    const onInterval = vi.fn();
    renderWithProviders(<Harness onInterval={onInterval} />, { bridge: new FakeBridge() });
    fireEvent.change(screen.getByLabelText('Interval (minutes)'), { target: { value: entry } });
    expect(onInterval).toHaveBeenLastCalledWith(minutes);
  });

  // Typed into the field showing 1: whether all is selected first, the keys, the text shown while
  // editing, the interval in effect, how editing ends, and the text shown then.
  it.each([
    ['select all, -2', true, '-2', '-2', 1, 'blur', '1'],
    ['select all, 0.5', true, '0.5', '0.5', 1, 'enter', '1'],
    ['emptying', true, '{Backspace}', '', 1, 'blur', '1'],
    ['backspace, then 3', false, '{Backspace}3', '3', 3, 'blur', '3'],
    ['select all, 12', true, '12', '12', 12, 'enter', '12'],
    ['select all, 2.5', true, '2.5', '2.5', 2.5, 'blur', '2.5'],
    ['select all, 40000', true, '40000', '40000', 1440, 'enter', '1440'],
  ] as const)('typing %s', async (_, selectAll, keys, shown, minutes, end, settled) => {
    const onInterval = vi.fn();
    const { user } = renderWithProviders(<Harness onInterval={onInterval} />, { bridge: new FakeBridge() });
    const field = screen.getByLabelText('Interval (minutes)') as HTMLInputElement;
    await user.type(
      field,
      keys,
      selectAll ? { initialSelectionStart: 0, initialSelectionEnd: field.value.length } : {},
    );
    expect(field.value).toBe(shown);
    expect(onInterval).toHaveBeenLastCalledWith(minutes);
    if (end === 'enter') await user.keyboard('{Enter}');
    else await user.tab();
    expect(field.value).toBe(settled);
    expect(onInterval).toHaveBeenLastCalledWith(minutes);
  });

  it('in demo mode stops the scan, and refuses a start and an interval change', async () => {
    const bridge = new FakeBridge();
    const onInterval = vi.fn();
    const { user } = renderWithProviders(<Harness demo onInterval={onInterval} />, { bridge });
    await act(async () => {});
    expect(bridge.callsOf('ble_stop_scan').length).toBeGreaterThan(0);

    await user.click(screen.getByRole('button', { name: 'Start collection' }));
    expect(dialog()).toBe('Demo version only — this feature is unavailable.');
    await user.click(screen.getByRole('button', { name: 'OK' }));
    fireEvent.change(screen.getByLabelText('Interval (minutes)'), { target: { value: '3' } });
    expect(dialog()).toBe('Demo version only — this feature is unavailable.');
    expect(onInterval).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Interval (minutes)') as HTMLInputElement).value).toBe('1');
    expect(bridge.callsOf('ble_check_adapter')).toEqual([]);
  });
});
