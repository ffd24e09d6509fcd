import { afterEach, describe, expect, it, vi } from 'vitest';
import { OFF_SCHEDULE_GAP_MS } from '../features/collection/off-schedule-ticks';
import { SampleSender } from '../features/collection/sample-sender';
import { snapshot } from '../testing/fixtures';
import { LiveDevices, PUBLISH_INTERVAL_MS } from './live-devices';

function setup() {
  let now = 1_000_000;
  const frames: (() => void)[] = [];
  const live = new LiveDevices({
    sender: new SampleSender({ send: async () => {} }),
    intervalMin: () => 1,
    isDemo: () => false,
    unhide: () => {},
    schedule: (flush) => frames.push(flush),
    now: () => new Date(now),
  });
  const drawn: string[][] = [];
  live.subscribe(() => drawn.push(live.getSnapshot().map((r) => `${r.id}:${r.rssi}`)));
  const frame = () => frames.splice(0).forEach((f) => f());
  return { live, drawn, frame, advance: (ms: number) => ((now += ms), vi.advanceTimersByTime(ms)) };
}

describe('publishing the live rows', () => {
  it('draws many events once per frame, and not more often than the publish interval', () => {
    vi.useFakeTimers();
    const { live, drawn, frame, advance } = setup();
    live.onDevice(snapshot('a', { rssi: -60 }));
    for (let i = 0; i < 50; i++) live.onDevice(snapshot('a', { rssi: -61 - i }));
    frame();
    expect(drawn).toEqual([['a:-110']]);

    live.onDevice(snapshot('a', { rssi: -40 }));
    frame();
    expect(drawn).toHaveLength(1);
    advance(PUBLISH_INTERVAL_MS);
    frame();
    expect(drawn.at(-1)).toEqual(['a:-40']);
    expect(live.rows).toBe(live.getSnapshot());
  });
});

describe('off-schedule ticks', () => {
  function sampling() {
    vi.useFakeTimers({ now: new Date(2025, 2, 7, 9, 0, 0) });
    const start = Date.now();
    const batches: { at: number; ids: string[] }[] = [];
    const live = new LiveDevices({
      sender: new SampleSender({
        send: async (samples) => void batches.push({ at: Date.now() - start, ids: samples.map((s) => s.deviceId) }),
      }),
      intervalMin: () => 1,
      isDemo: () => false,
      unhide: () => {},
      schedule: () => {},
    });
    live.startRun();
    return { live, batches, at: () => Date.now() - start };
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it('store a flood of new addresses in at most one tick per 10 s, each address with its first row', async () => {
    const { live, batches } = sampling();
    for (let i = 0; i < 80; i++) {
      live.onDevice(snapshot(`n${String(i).padStart(2, '0')}`, { todayCount: i }));
      await vi.advanceTimersByTimeAsync(500);
    }
    await vi.advanceTimersByTimeAsync(OFF_SCHEDULE_GAP_MS);

    expect(batches.map((b) => b.at)).toEqual([0, 10_000, 20_000, 30_000, 40_000]);
    expect(batches.map((b) => b.ids.length)).toEqual([1, 20, 40, 60, 80]);
    expect(new Set(batches.flatMap((b) => b.ids)).size).toBe(80);
  });

  it('put a new device off to the end of the gap, and skip that tick when a regular one came first', async () => {
    const { live, batches, at } = sampling();
    const ids = () => batches.map((b) => `${b.at / 1000}s:${b.ids.join('')}`);
    live.onDevice(snapshot('a'));
    await vi.advanceTimersByTimeAsync(3_000);
    live.onDevice(snapshot('b'));
    live.onDevice(snapshot('a'));
    expect(ids()).toEqual(['0s:a']);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(ids()).toEqual(['0s:a', '10s:ab']);

    // c waits for the end of the gap, but the timer's tick gives it its row first.
    await vi.advanceTimersByTimeAsync(2_000);
    live.onDevice(snapshot('c'));
    await vi.advanceTimersByTimeAsync(3_000);
    live.tick();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ids()).toEqual(['0s:a', '10s:ab', '15s:abc']);

    // The next new device needs no wait: the last off-schedule tick was 15 s ago.
    expect(at()).toBe(25_000);
    live.onDevice(snapshot('d'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids().at(-1)).toBe('25s:abcd');

    // A tick put off when the run ends never comes; the next run begins without a wait (its rows
    // are sampled again once they advertise).
    live.onDevice(snapshot('e'));
    live.endRun();
    await vi.advanceTimersByTimeAsync(OFF_SCHEDULE_GAP_MS);
    expect(batches).toHaveLength(4);
    live.startRun();
    live.onDevice(snapshot('f'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids().at(-1)).toBe('35s:f');
  });
});
