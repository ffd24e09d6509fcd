import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OFF_SCHEDULE_GAP_MS } from '../features/collection/off-schedule-ticks';
import type { DeviceTableProps } from '../features/devices/DeviceTable';
import type { SettingsButtonProps } from '../features/settings/SettingsButton';
import type { DeviceSampleRow } from '../native/records';
import { FakeBridge } from '../testing/fake-bridge';
import { renderWithProviders } from '../testing/render';
import { App } from './App';
import { PUBLISH_INTERVAL_MS } from './live-devices';

// The table and the Settings button are other features: the page shell is tested through the
// props it hands them.
const seen = vi.hoisted(() => ({ table: [] as unknown[], settings: [] as unknown[] }));
vi.mock('../features/devices/DeviceTable', () => ({
  DeviceTable: (props: unknown) => {
    seen.table.push(props);
    return null;
  },
}));
vi.mock('../features/settings/SettingsButton', () => ({
  SettingsButton: (props: unknown) => {
    seen.settings.push(props);
    return null;
  },
}));

const table = () => seen.table.at(-1) as DeviceTableProps;
const settings = () => seen.settings.at(-1) as SettingsButtonProps;
const rows = () => table().rows.map((r) => ({ id: r.id, name: r.name, inc: r.incremental, today: r.todayCount }));
const appends = (bridge: FakeBridge) =>
  bridge
    .callsOf('append_device_samples')
    .map((a) => a.samples.map((s: DeviceSampleRow) => [s.deviceId, s.incremental, s.todayCount]));

/** Lets the bridge's replies and the effects they trigger run, then draws the rows as published. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
  act(() => vi.advanceTimersByTime(PUBLISH_INTERVAL_MS));
  act(() => vi.advanceTimersToNextFrame());
}

async function startCollecting() {
  fireEvent.click(screen.getByRole('button', { name: 'Start collection' }));
  await settle();
  expect(screen.getByRole('button', { name: 'Stop collection' })).toBeTruthy();
}

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2025, 2, 7, 9, 0, 0) });
  seen.table.length = 0;
  seen.settings.length = 0;
  bridge = new FakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the page shell in live mode', () => {
  it('loads the stored rows and the hidden list together', async () => {
    bridge.seedSamples(
      [
        { deviceId: 'b', todayCount: 12, incremental: 2, speed: NaN, recordedAt: '  ' },
        { deviceId: 'a', todayCount: 5, recordedAt: '2025-03-06 10:00:00' },
        { deviceId: 'c', todayCount: 1 },
      ],
      { a: 'Wheel A' },
    );
    bridge.hidden.add('c');
    renderWithProviders(<App />, { bridge });
    await settle();

    expect(table().rows).toEqual([
      expect.objectContaining({
        id: 'a',
        name: 'Wheel A',
        todayCount: 5,
        updatedAt: '2025-03-06 10:00:00',
        live: false,
        collect: true,
      }),
      expect.objectContaining({ id: 'b', incremental: 2, todayCount: 12, speed: 0, updatedAt: null, initReady: false }),
    ]);
    expect(table().onRemoveDevice).toBeTypeOf('function');
    expect(bridge.callsOf('get_device_table_rows')).toHaveLength(1);
  });

  it('samples at the first advertisement, at new devices (at most once per 10 s) and on the timer', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    expect(bridge.listenerCount('velmori-device')).toBe(1);

    act(() => void bridge.advertise({ id: 'a', todayCount: 100 }));
    await settle();
    expect(appends(bridge)).toEqual([[['a', 0, 100]]]);

    // A known device waits for the timer; a new one brings a full tick, 10 s after the last one.
    act(() => void bridge.advertise({ id: 'a', todayCount: 104, rssi: -50 }));
    act(() => void bridge.advertise({ id: 'b', todayCount: 7 }));
    await settle();
    expect(appends(bridge)).toEqual([[['a', 0, 100]]]);
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    expect(appends(bridge)).toEqual([
      [['a', 0, 100]],
      [
        ['a', 4, 104],
        ['b', 0, 7],
      ],
    ]);

    act(() => void bridge.advertise({ id: 'a', todayCount: 110 }));
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(appends(bridge).at(-1)).toEqual([
      ['a', 6, 110],
      ['b', 0, 7],
    ]);
    await settle();
    expect(rows()).toEqual([
      { id: 'a', name: 'a', inc: 6, today: 110 },
      { id: 'b', name: 'b', inc: 0, today: 7 },
    ]);
    expect(table().scanActive).toBe(true);
  });

  it('counts two events that arrive between two renders', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    const drawnBefore = seen.table.length;

    act(() => {
      bridge.advertise({ id: 'x', todayCount: 3 });
      bridge.advertise({ id: 'y', todayCount: 9 });
      bridge.emit('device-name-updated', { deviceId: 'x', name: 'Renamed' });
      bridge.emit('device-init-ready', { deviceId: 'y', name: '' });
    });
    expect(seen.table.length).toBe(drawnBefore);
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    await settle();

    expect(rows()).toEqual([
      { id: 'x', name: 'Renamed', inc: 0, today: 3 },
      { id: 'y', name: 'y', inc: 0, today: 9 },
    ]);
    expect(table().rows[1].initReady).toBe(true);
    expect(appends(bridge)).toEqual([
      [['x', 0, 3]],
      [
        ['x', 0, 3],
        ['y', 0, 9],
      ],
    ]);
  });

  it('restarts the timer from an interval change', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    act(() => void bridge.advertise({ id: 'a', todayCount: 1 }));
    await act(async () => vi.advanceTimersByTime(30_000));
    fireEvent.change(screen.getByLabelText('Interval (minutes)'), { target: { value: '5' } });
    await settle();
    const before = appends(bridge).length;
    await act(async () => vi.advanceTimersByTime(299_000));
    expect(appends(bridge)).toHaveLength(before);
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(appends(bridge)).toHaveLength(before + 1);
  });

  it('counts an interval above a day as 1,440 minutes: one tick a day, and the field shows 1440', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    act(() => void bridge.advertise({ id: 'a', todayCount: 1 }));
    await settle();
    const field = screen.getByLabelText('Interval (minutes)') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '40000' } });
    fireEvent.blur(field);
    await settle();
    expect(field.value).toBe('1440');

    const day = 1440 * 60_000;
    const before = appends(bridge).length;
    await act(async () => vi.advanceTimersByTime(day - 1_000));
    expect(appends(bridge)).toHaveLength(before);
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(appends(bridge)).toHaveLength(before + 1);
    await act(async () => vi.advanceTimersByTime(day));
    expect(appends(bridge)).toHaveLength(before + 2);
  });

  it('un-hides a removed device that advertises again and lists it at the end with no increment', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    act(() => {
      bridge.advertise({ id: 'a', todayCount: 50 });
      bridge.advertise({ id: 'b', todayCount: 60 });
    });
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    await settle();
    await act(async () => table().onRemoveDevice!('a'));
    await settle();
    expect(rows().map((r) => r.id)).toEqual(['b']);
    expect(bridge.hidden.has('a')).toBe(true);

    act(() => void bridge.advertise({ id: 'a', todayCount: 58 }));
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    await settle();
    expect(bridge.callsOf('unhide_device_from_list')).toEqual([{ deviceId: 'a' }]);
    expect(rows()).toEqual([
      { id: 'b', name: 'b', inc: 0, today: 60 },
      { id: 'a', name: 'a', inc: 0, today: 58 },
    ]);
  });

  it('resends the samples of a failed tick with the next one, with one alert', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    bridge.failNext('append_device_samples', 'database is locked', 2);
    act(() => void bridge.advertise({ id: 'a', todayCount: 10 }));
    await settle();
    expect(screen.getByRole('dialog').textContent).toContain(
      'Could not store the samples of this interval; they will be stored with the next interval. Details: database is locked',
    );
    act(() => void bridge.advertise({ id: 'b', todayCount: 20 }));
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    await settle();
    act(() => void bridge.advertise({ id: 'c', todayCount: 30 }));
    await act(async () => vi.advanceTimersByTime(OFF_SCHEDULE_GAP_MS));
    await settle();
    expect(bridge.samples.map((s) => s.deviceId)).toEqual(['a', 'a', 'b', 'a', 'b', 'c']);
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
  });

  it('says that a refused batch was discarded, not that it will be stored later', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    const refused = 'invalid args `samples` for command `append_device_samples`: missing field `speed`';
    bridge.failNext('append_device_samples', refused);
    act(() => void bridge.advertise({ id: 'a', todayCount: 10 }));
    await settle();
    expect(screen.getByRole('dialog').textContent).toContain(
      `The samples of this interval were refused by the database and discarded; they will not be stored. Details: ${refused}`,
    );
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(bridge.samples.map((s) => s.deviceId)).toEqual(['a']);
  });

  it('stops a run when the demo preview turns on, and shows the live rows again when it turns off', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    act(() => void bridge.advertise({ id: 'a', todayCount: 5 }));
    await settle();

    act(() => settings().onToggleDemoPreview!());
    await settle();
    await settle();
    expect(bridge.callsOf('ble_stop_scan').length).toBeGreaterThan(0);
    expect(screen.getByRole('button', { name: 'Start collection' })).toBeTruthy();
    expect(bridge.listenerCount('velmori-device')).toBe(0);
    expect(table().demoPresentationMode).toBe(true);
    expect(table().rows).toHaveLength(10);
    expect(table().onCollectChange).toBeUndefined();
    const appended = appends(bridge).length;
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(appends(bridge)).toHaveLength(appended);

    act(() => settings().onToggleDemoPreview!());
    await settle();
    expect(table().demoPresentationMode).toBe(false);
    expect(rows()).toEqual([{ id: 'a', name: 'a', inc: 0, today: 5 }]);
  });

  it('turns a row off for sampling without dropping its display updates', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await startCollecting();
    act(() => void bridge.advertise({ id: 'a', todayCount: 5 }));
    await settle();
    act(() => table().onCollectChange!('a', false));
    act(() => void bridge.advertise({ id: 'a', todayCount: 9, name: 'Named' }));
    await act(async () => vi.advanceTimersByTime(60_000));
    await settle();
    expect(appends(bridge)).toEqual([[['a', 0, 5]]]);
    expect(rows()).toEqual([{ id: 'a', name: 'Named', inc: 0, today: 9 }]);
  });
});

describe('what the chart and the filters read at a tick', () => {
  // The chart's reads of the store: a full load or only what came after its last sample.
  const reads = () =>
    bridge.calls
      .filter((c) => c.cmd === 'get_live_chart_bytes' || c.cmd === 'get_live_chart_columns')
      .map((c) => (c.cmd === 'get_live_chart_bytes' ? 'all' : 'after'));
  const catalogues = () => bridge.callsOf('list_sample_devices').length;

  it('adds what a tick stored, and reads everything again after a new name, a hide, an un-hide and a clear', async () => {
    renderWithProviders(<App />, { bridge });
    await settle();
    await settle();
    await startCollecting();
    expect(reads()).toEqual(['all']);

    const step = async (act_: () => void) => {
      const [r, c] = [reads().length, catalogues()];
      act(act_);
      await settle();
      await settle();
      return [reads().slice(r), catalogues() - c];
    };
    // The store's first sample gives it a day 0: everything again. The device list follows the
    // new row and the chart's new device.
    expect(await step(() => void bridge.advertise({ id: 'a', todayCount: 10 }))).toEqual([['after', 'all'], 2]);
    // A second new device within 10 s waits for the one coalesced off-schedule tick.
    expect(await step(() => void bridge.advertise({ id: 'b', todayCount: 3 }))).toEqual([[], 0]);
    expect(await step(() => void vi.advanceTimersByTime(10_000))).toEqual([['after'], 2]);
    // The timer's ticks: only the new samples, and the device list stays.
    expect(await step(() => void vi.advanceTimersByTime(50_000))).toEqual([['after'], 0]);
    expect(await step(() => void vi.advanceTimersByTime(60_000))).toEqual([['after'], 0]);
    // A name that is no news changes nothing; a new one names the series anew.
    expect(await step(() => bridge.emit('device-name-updated', { deviceId: 'b', name: 'b' }))).toEqual([[], 0]);
    expect(await step(() => bridge.emit('device-init-ready', { deviceId: 'b', name: 'Wheel B' }))).toEqual([
      ['all'],
      1,
    ]);
    expect(await step(() => void table().onRemoveDevice!('a'))).toEqual([['all'], 1]);
    // Advertising again un-hides it, and its row comes back.
    expect(await step(() => void bridge.advertise({ id: 'a', todayCount: 12 }))).toEqual([['all'], 1]);
    expect(await step(() => settings().onAfterLiveClear())).toEqual([['all'], 1]);
  });
});

describe('the page shell outside the application window', () => {
  it('runs in demo mode: the demo alert, an empty table, no stored rows asked for', async () => {
    renderWithProviders(<App />, { bridge: null });
    await settle();
    expect(screen.getByRole('dialog').textContent).toContain(
      'Could not load the demo device list (this needs the desktop app): ',
    );
    expect(table().rows).toEqual([]);
    expect(table().demoPresentationMode).toBe(true);
    expect(settings().onToggleDemoPreview).toBeUndefined();
  });
});
