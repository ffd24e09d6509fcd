import { describe, expect, it, vi } from 'vitest';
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
