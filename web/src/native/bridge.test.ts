import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getAppVersion, invoke, isInsideApp, listen, readReplyBytes, type TallymereBridge } from './bridge';

/** A stand-in for the shell's global, with events delivered the way the shell delivers them. */
function fakeBridge() {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const bridge = {
    invoke: vi.fn<TallymereBridge['invoke']>(async () => null),
    listen: vi.fn<TallymereBridge['listen']>(async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    }),
    appVersion: vi.fn<TallymereBridge['appVersion']>(async () => '0.1.3'),
    readBytes: vi.fn<TallymereBridge['readBytes']>(async () => new ArrayBuffer(4)),
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { bridge, emit };
}

describe('inside the application window', () => {
  let fake: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    fake = fakeBridge();
    window.__tallymere = fake.bridge;
  });
  afterEach(() => {
    delete window.__tallymere;
  });

  it('is detected', () => {
    expect(isInsideApp()).toBe(true);
  });

  it.each([
    [
      'with arguments',
      'hide_device_from_list',
      { deviceId: 'aa:bb:cc:dd:ee:ff' },
      ['hide_device_from_list', { deviceId: 'aa:bb:cc:dd:ee:ff' }],
    ],
    ['without arguments', 'ble_stop_scan', undefined, ['ble_stop_scan']],
  ])('invoke passes the command through %s and resolves with its reply', async (_, cmd, args, expected) => {
    fake.bridge.invoke.mockResolvedValueOnce({ rows: [1, 2] });
    await expect(invoke(cmd, args)).resolves.toEqual({ rows: [1, 2] });
    expect(fake.bridge.invoke).toHaveBeenCalledTimes(1);
    expect(fake.bridge.invoke.mock.calls[0]).toEqual(expected);
  });

  it.each([
    ['the shell text as it is', '蓝牙未开启', '蓝牙未开启'],
    ['an Error as its message', new Error('bridge broke'), 'bridge broke'],
    ['anything else as text', 42, '42'],
  ])('invoke rejects with %s', async (_, reason, text) => {
    fake.bridge.invoke.mockRejectedValueOnce(reason);
    const outcome = await invoke('ble_check_adapter').then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(outcome).toBe(text);
  });

  it('listen delivers payloads until the resolved unlisten is called', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('velmori-device', (p) => seen.push(p));
    expect(fake.bridge.listen).toHaveBeenCalledWith('velmori-device', expect.any(Function));

    fake.emit('velmori-device', { id: 'a' });
    fake.emit('device-init-ready', { deviceId: 'a', name: '' });
    unlisten();
    fake.emit('velmori-device', { id: 'b' });

    expect(seen).toEqual([{ id: 'a' }]);
  });

  it('getAppVersion answers the shell version, or rejects with its text', async () => {
    await expect(getAppVersion()).resolves.toBe('0.1.3');
    fake.bridge.appVersion.mockRejectedValueOnce('version unavailable');
    await expect(getAppVersion()).rejects.toBe('version unavailable');
  });

  it('readReplyBytes answers the fetched bytes, or rejects with the text', async () => {
    await expect(readReplyBytes('/.reply-bytes/1')).resolves.toHaveProperty('byteLength', 4);
    expect(fake.bridge.readBytes).toHaveBeenCalledWith('/.reply-bytes/1');
    fake.bridge.readBytes.mockRejectedValueOnce(new Error('reply bytes not found: /.reply-bytes/2'));
    await expect(readReplyBytes('/.reply-bytes/2')).rejects.toBe('reply bytes not found: /.reply-bytes/2');
  });
});

describe('outside the application window', () => {
  it('is detected', () => {
    expect(window.__tallymere).toBeUndefined();
    expect(isInsideApp()).toBe(false);
  });

  it.each([
    ['invoke', () => invoke('get_device_table_rows')],
    ['listen', () => listen('velmori-device', () => {})],
    ['getAppVersion', () => getAppVersion()],
  ])('%s rejects with an Error instead of throwing', async (_, call) => {
    let pending: Promise<unknown> | undefined;
    expect(() => {
      pending = call();
    }).not.toThrow();
    await expect(pending).rejects.toThrow(/no command bridge/);
    await expect(pending).rejects.toBeInstanceOf(Error);
  });
});
