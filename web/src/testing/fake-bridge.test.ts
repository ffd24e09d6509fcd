import { describe, expect, it } from 'vitest';
import * as native from '../native/commands';
import { invoke } from '../native/bridge';
import { listenNative } from '../native/events';
import { argDifferences, nameDifferences, pageCommands } from './command-list';
import { ARG_SPECS, FakeBridge } from './fake-bridge';

describe('the fake bridge', () => {
  it('checks the arguments and answers every command listed for the page, and no other', () => {
    const listed = pageCommands();
    expect(argDifferences(listed, ARG_SPECS, "the fake bridge's argument checks")).toEqual([]);
    expect(nameDifferences(listed, Object.keys(new FakeBridge().handlers), "the fake bridge's handlers")).toEqual([]);
  });

  it('refuses unknown commands and bad arguments as the shell does', async () => {
    new FakeBridge().install();
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
    await expect(invoke('hide_device_from_list', {})).rejects.toBe(
      'invalid args `deviceId` for command `hide_device_from_list`: command hide_device_from_list missing required key deviceId',
    );
    await expect(invoke('set_log_enabled', { enabled: 'yes' })).rejects.toMatch(/expected a boolean$/);
  });

  it('carries arguments through JSON: a NaN speed arrives as null and the store refuses the batch', async () => {
    const fake = new FakeBridge().install();
    const row = { deviceId: 'a', incremental: 1, todayCount: 1, synced: false, speed: NaN, recordedAt: '' };
    await expect(native.appendDeviceSamples([row])).rejects.toMatch(/^invalid args `samples`.*expected f64$/);
    expect(fake.samples).toEqual([]);
    await native.appendDeviceSamples([{ ...row, speed: 0.5, recordedAt: '2025-03-07 09:05:00' }]);
    await expect(native.getDeviceTableRows()).resolves.toEqual([
      {
        id: 'a',
        name: 'a',
        incremental: 1,
        todayCount: 1,
        updatedAt: '2025-03-07 09:05:00',
        synced: false,
        speed: 0.5,
      },
    ]);
  });

  it('scripts failures and held replies', async () => {
    const fake = new FakeBridge().install();
    fake.failNext('ble_check_adapter', 'no adapter');
    await expect(native.bleCheckAdapter()).rejects.toBe('no adapter');
    await expect(native.bleCheckAdapter()).resolves.toBeNull();

    const held = fake.hold('list_hidden_device_ids');
    let answered: unknown = 'pending';
    void native.listHiddenDeviceIds().then((v) => (answered = v));
    await held.called;
    await Promise.resolve();
    expect(answered).toBe('pending');
    held.resolve(['x']);
    await new Promise((r) => setTimeout(r, 0));
    expect(answered).toEqual(['x']);
  });

  it('delivers events to listeners until they unlisten', async () => {
    const fake = new FakeBridge().install();
    const seen: string[] = [];
    const unlisten = await listenNative('velmori-device', (s) => seen.push(s.id));
    fake.advertise({ id: 'aa:bb' });
    unlisten();
    fake.advertise({ id: 'cc:dd' });
    expect(seen).toEqual(['aa:bb']);
    expect(fake.listenerCount('velmori-device')).toBe(0);
  });
});
