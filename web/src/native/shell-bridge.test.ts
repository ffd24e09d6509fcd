import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';

// The user script that the shell injects into the application window, run here as the shell runs
// it: its "@TOKEN@" placeholders replaced, at document start, against a stand-in for the window.
const SOURCE = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'shell-bridge.js'), 'utf8');
const TOKEN = '0123456789abcdef0123456789abcdef';

interface Bridge {
  invoke(cmd: unknown, args?: unknown): Promise<unknown>;
  listen(event: unknown, handler: unknown): Promise<() => void>;
  appVersion(): Promise<unknown>;
  readBytes(path: unknown): Promise<ArrayBuffer>;
}

function inject(where: { top?: boolean; protocol?: string; host?: string } = {}) {
  const posted: unknown[] = [];
  let answer: (message: unknown) => string = () => JSON.stringify({ ok: true, value: null });
  const win: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        tallymere: {
          postMessage: (message: unknown) => {
            posted.push(message);
            return Promise.resolve(answer(message));
          },
        },
      },
    },
  };
  win.top = where.top === false ? {} : win;
  const location = { protocol: where.protocol ?? 'app:', host: where.host ?? 'localhost' };
  const console = { error: vi.fn() };
  const fetch = vi.fn(async (url: string) => {
    if (url === '/.reply-bytes/gone') throw new TypeError('Load failed');
    return { arrayBuffer: async () => new ArrayBuffer(8) };
  });
  new Function('window', 'location', 'console', 'fetch', SOURCE.replaceAll('@TOKEN@', TOKEN))(
    win,
    location,
    console,
    fetch,
  );
  return {
    win,
    posted,
    console,
    fetch,
    bridge: win.__tallymere as Bridge | undefined,
    emit: (event: string, payload: unknown) =>
      (win[`__tallymereEmit_${TOKEN}`] as (e: string, j: string) => void)(event, JSON.stringify(payload)),
    answerWith: (fn: (message: unknown) => string) => {
      answer = fn;
    },
  };
}

describe('where the bridge is defined', () => {
  it.each([
    ['the top frame of app://localhost', {}, true],
    ['a framed page', { top: false }, false],
    ['another scheme', { protocol: 'https:' }, false],
    ['another host', { host: 'localhost:8080' }, false],
  ])('%s', (_, where, defined) => {
    const { win } = inject(where);
    expect('__tallymere' in win).toBe(defined);
    expect(`__tallymereEmit_${TOKEN}` in win).toBe(defined);
  });

  it('cannot be replaced or enumerated, and its token is in no other global', () => {
    const { win, bridge } = inject();
    for (const name of ['__tallymere', `__tallymereEmit_${TOKEN}`]) {
      expect(Object.getOwnPropertyDescriptor(win, name)).toMatchObject({
        writable: false,
        configurable: false,
        enumerable: false,
      });
    }
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(Object.keys(win).some((k) => k.includes(TOKEN))).toBe(false);
  });
});

describe('commands', () => {
  it('posts each call with the token, and its name and arguments as JSON text', async () => {
    const { bridge, posted } = inject();
    await bridge!.invoke('hide_device_from_list', { deviceId: 'aa:bb' });
    await bridge!.invoke('ble_stop_scan');
    await bridge!.invoke(42, null);
    await bridge!.invoke('get_log_dir\u0000\ud800');
    await bridge!.appVersion();
    expect(posted).toEqual([
      { token: TOKEN, kind: 'invoke', cmd: '"hide_device_from_list"', args: '{"deviceId":"aa:bb"}' },
      { token: TOKEN, kind: 'invoke', cmd: '"ble_stop_scan"', args: '{}' },
      { token: TOKEN, kind: 'invoke', cmd: '"42"', args: 'null' },
      // Escaped, so that the native side reads the name whole.
      { token: TOKEN, kind: 'invoke', cmd: '"get_log_dir\\u0000\\ud800"', args: '{}' },
      { token: TOKEN, kind: 'version' },
    ]);
  });

  it('resolves with the reply value and rejects with the failure text', async () => {
    const { bridge, answerWith } = inject();
    answerWith(() => JSON.stringify({ ok: true, value: { rows: [1] } }));
    await expect(bridge!.invoke('get_device_table_rows')).resolves.toEqual({ rows: [1] });
    answerWith(() => JSON.stringify({ ok: false, error: 'Command nope not found' }));
    await expect(bridge!.invoke('nope')).rejects.toBe('Command nope not found');
    answerWith(() => JSON.stringify({ ok: true, value: '0.1.3' }));
    await expect(bridge!.appVersion()).resolves.toBe('0.1.3');
  });

  it('refuses arguments that are not JSON without posting', async () => {
    const { bridge, posted } = inject();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge!.invoke('append_device_samples', { n: 1n })).rejects.toMatch(/BigInt/);
    await expect(bridge!.invoke('append_device_samples', cyclic)).rejects.toMatch(/circular/i);
    expect(posted).toEqual([]);
  });
});

describe('events', () => {
  it('delivers each payload to the listeners of its name until they unlisten', async () => {
    const { bridge, emit } = inject();
    const seen: unknown[] = [];
    const unlisten = await bridge!.listen('velmori-device', (p: unknown) => seen.push(['a', p]));
    await bridge!.listen('velmori-device', (p: unknown) => seen.push(['b', p]));
    emit('velmori-device', { id: 'x' });
    emit('device-init-ready', { deviceId: 'x' });
    unlisten();
    emit('velmori-device', { id: 'y' });
    expect(seen).toEqual([
      ['a', { id: 'x' }],
      ['b', { id: 'x' }],
      ['b', { id: 'y' }],
    ]);
  });

  it('keeps delivering after a handler throws, and refuses a handler that is no function', async () => {
    const { bridge, emit, console } = inject();
    const seen: unknown[] = [];
    await bridge!.listen('ble-debug-log', () => {
      throw new Error('broken handler');
    });
    await bridge!.listen('ble-debug-log', (p: unknown) => seen.push(p));
    emit('ble-debug-log', { trace: 'scan_start' });
    expect(seen).toEqual([{ trace: 'scan_start' }]);
    expect(console.error).toHaveBeenCalledTimes(1);
    await expect(bridge!.listen('ble-debug-log', 'not a function')).rejects.toBe('handler must be a function');
  });
});

describe('reply bytes', () => {
  it('fetches only the paths of binary replies, and rejects a failed fetch with a text', async () => {
    const { bridge, fetch } = inject();
    await expect(bridge!.readBytes('/.reply-bytes/abc')).resolves.toHaveProperty('byteLength', 8);
    expect(fetch).toHaveBeenCalledWith('/.reply-bytes/abc');
    await expect(bridge!.readBytes('/.reply-bytes/gone')).rejects.toBe('reply bytes not found: /.reply-bytes/gone');
    for (const other of ['/index.html', 'https://elsewhere.example/.reply-bytes/x', '.reply-bytes/x']) {
      await expect(bridge!.readBytes(other)).rejects.toBe(`reply bytes not found: ${other}`);
    }
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});
