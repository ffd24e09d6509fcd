import { describe, expect, it } from 'vitest';
import type { DeviceRow, DeviceSnapshot } from '../../native/records';
import { deviceRow, snapshot } from '../../testing/fixtures';
import {
  clampCount,
  computeSampleRows,
  isBroadcastDateToday,
  localTimeText,
  sampleRowsOf,
  type SampleTiming,
} from './sampling';

const NOW = '2025-03-07 09:05:00';
const TODAY = 20250307;
const YESTERDAY = 20250306;

interface Case {
  rows?: DeviceRow[];
  cache?: DeviceSnapshot[];
  last?: Record<string, number>;
  interval?: number;
  timing?: SampleTiming;
  /** Expected fields of the output rows, in order. */
  expect: Partial<DeviceRow>[];
  expectLast?: Record<string, number>;
}

const cases: [string, Case][] = [
  [
    'the first tick that sees a device stores 0 and the advertised count',
    {
      cache: [snapshot('a', { todayCount: 100, broadcastDateYyyymmdd: TODAY, incremental: 7 })],
      interval: 5,
      expect: [{ id: 'a', incremental: 0, speed: 0, todayCount: 100, updatedAt: NOW, live: true, collect: true }],
      expectLast: { a: 100 },
    },
  ],
  [
    'a same-day tick counts the laps since the last one: 100 -> 112 over 5 minutes',
    {
      rows: [deviceRow('a', { live: true })],
      cache: [snapshot('a', { todayCount: 112, broadcastDateYyyymmdd: TODAY })],
      last: { a: 100 },
      interval: 5,
      expect: [{ id: 'a', incremental: 12, speed: 2.4, todayCount: 112 }],
      expectLast: { a: 112 },
    },
  ],
  [
    'a counter that dropped (reset or new day) counts from zero: 500 -> 20',
    {
      rows: [deviceRow('a', { live: true })],
      cache: [snapshot('a', { todayCount: 20 })],
      last: { a: 500 },
      expect: [{ incremental: 20, speed: 20, todayCount: 20 }],
      expectLast: { a: 20 },
    },
  ],
  [
    'a device on another day stores 0 and keeps its base',
    {
      rows: [deviceRow('a', { live: true })],
      cache: [snapshot('a', { todayCount: 130, broadcastDateYyyymmdd: YESTERDAY })],
      last: { a: 100 },
      expect: [{ incremental: 0, speed: 0, todayCount: 130, broadcastDateYyyymmdd: YESTERDAY }],
      expectLast: { a: 100 },
    },
  ],
  [
    'another day without a base leaves none',
    {
      cache: [snapshot('a', { todayCount: 130, broadcastDateYyyymmdd: YESTERDAY })],
      expect: [{ incremental: 0 }],
      expectLast: {},
    },
  ],
  [
    'a collect-off row takes the new name, signal and count but keeps increment, speed and time',
    {
      rows: [
        deviceRow('a', {
          collect: false,
          live: false,
          incremental: 4,
          speed: 0.8,
          updatedAt: 'earlier',
          todayCount: 9,
        }),
      ],
      cache: [snapshot('a', { name: 'Wheel', rssi: -48, todayCount: 30, initReady: true })],
      last: { a: 9 },
      expect: [
        {
          name: 'Wheel',
          rssi: -48,
          todayCount: 30,
          initReady: true,
          incremental: 4,
          speed: 0.8,
          updatedAt: 'earlier',
          collect: false,
          live: true,
        },
      ],
      expectLast: { a: 9 },
    },
  ],
  [
    'a row without an advertisement that is not live stays as it is',
    {
      rows: [deviceRow('a', { incremental: 3, todayCount: 50, updatedAt: 'stored' })],
      expect: [{ incremental: 3, todayCount: 50, updatedAt: 'stored', live: false }],
      expectLast: {},
    },
  ],
  [
    'a live row that stopped advertising is sampled from its own values',
    {
      rows: [deviceRow('a', { live: true, todayCount: 40, rssi: -70 })],
      last: { a: 40 },
      expect: [{ incremental: 0, todayCount: 40, updatedAt: NOW, live: true, rssi: -70 }],
    },
  ],
  [
    'new devices join after the rows, sorted by id: C, then A, then B',
    {
      rows: [deviceRow('C', { live: true })],
      cache: [snapshot('B'), snapshot('A')],
      expect: [{ id: 'C' }, { id: 'A' }, { id: 'B' }],
    },
  ],
  [
    'bad numbers become 0 and a non-finite date none',
    {
      cache: [snapshot('a', { todayCount: NaN, broadcastDateYyyymmdd: Infinity, rssi: undefined as unknown as null })],
      expect: [{ todayCount: 0, incremental: 0, speed: 0, broadcastDateYyyymmdd: null, rssi: null }],
    },
  ],
  [
    'an interval below 1 counts as 1',
    {
      rows: [deviceRow('a', { live: true })],
      cache: [snapshot('a', { todayCount: 10 })],
      last: { a: 4 },
      interval: 0.25,
      expect: [{ incremental: 6, speed: 6 }],
    },
  ],
  [
    'with timing, speed is over the real minutes since the device was last sampled',
    {
      rows: [deviceRow('a', { live: true }), deviceRow('b', { live: true })],
      cache: [snapshot('a', { todayCount: 106 }), snapshot('b', { todayCount: 53 })],
      last: { a: 100, b: 50 },
      interval: 5,
      timing: { nowMs: 90_000, lastSampleAtById: new Map([['a', 0]]) },
      // a: 6 laps in 1.5 minutes; b has no earlier sample of this run: over the interval.
      expect: [
        { incremental: 6, speed: 4 },
        { incremental: 3, speed: 0.6 },
      ],
    },
  ],
];

describe('computeSampleRows', () => {
  it.each(cases)('%s', (_, c) => {
    const rows = c.rows ?? [];
    const cache = new Map((c.cache ?? []).map((s) => [s.id, s]));
    const last = new Map(Object.entries(c.last ?? {}));
    const before = JSON.stringify([rows, [...cache], [...last]]);

    const out = computeSampleRows(rows, cache, last, c.interval ?? 1, NOW, c.timing);

    expect(out.rows).toHaveLength(c.expect.length);
    c.expect.forEach((fields, i) => expect(out.rows[i]).toMatchObject(fields));
    if (c.expectLast) expect(Object.fromEntries(out.lastLapsById)).toEqual(c.expectLast);
    expect(JSON.stringify([rows, [...cache], [...last]])).toBe(before);
  });

  it('records the sample time of every sampled device, and of no other', () => {
    const out = computeSampleRows(
      [deviceRow('off', { collect: false }), deviceRow('idle')],
      new Map([['new', snapshot('new')]]),
      new Map(),
      1,
      NOW,
      { nowMs: 5_000, lastSampleAtById: new Map([['gone', 1_000]]) },
    );
    expect(Object.fromEntries(out.lastSampleAtById!)).toEqual({ gone: 1_000, new: 5_000 });
  });
});

describe('isBroadcastDateToday', () => {
  it.each([
    [null, NOW, true],
    [0, NOW, true],
    [-1, NOW, true],
    [NaN, NOW, true],
    [TODAY, NOW, true],
    [TODAY + 0.9, NOW, true],
    [YESTERDAY, NOW, false],
    [YESTERDAY, 'not a time', true],
  ])('%s on %s: %s', (date, now, expected) => {
    expect(isBroadcastDateToday(date, now)).toBe(expected);
  });
});

describe('the samples of a tick', () => {
  it('are the collected live rows, with finite numbers and whole counts', () => {
    const rows = [
      deviceRow('a', { live: true, incremental: 2, todayCount: 7, speed: NaN, updatedAt: NOW }),
      deviceRow('b', { live: true, collect: false }),
      deviceRow('c', { live: false }),
      deviceRow('d', { live: true, incremental: Infinity, todayCount: -3, speed: 0.5, updatedAt: null, synced: true }),
    ];
    expect(sampleRowsOf(rows)).toEqual([
      { deviceId: 'a', incremental: 2, todayCount: 7, synced: false, speed: 0, recordedAt: NOW },
      { deviceId: 'd', incremental: 0, todayCount: 0, synced: true, speed: 0.5, recordedAt: '' },
    ]);
  });

  it.each([
    [3, 3],
    [-2, 0],
    [NaN, 0],
    ['5', 0],
    [null, 0],
  ])('clampCount(%j) is %j', (x, expected) => {
    expect(clampCount(x)).toBe(expected);
  });

  it('carry the local time with every field but the year padded', () => {
    expect(localTimeText(new Date(2025, 2, 7, 9, 5, 0))).toBe('2025-03-07 09:05:00');
  });
});
