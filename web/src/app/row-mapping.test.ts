import { describe, expect, it } from 'vitest';
import { deviceRow } from '../testing/fixtures';
import { liveChartInvalidateKey, liveDevicesKey, rowFromDemo, rowFromStored } from './row-mapping';

const stored = {
  id: 'a',
  name: 'A',
  incremental: 3,
  todayCount: 40,
  updatedAt: '2025-03-07 09:05:00',
  synced: false,
  speed: 0.6,
};

describe('rows from the store', () => {
  it.each([
    ['blank time and a null speed', { updatedAt: '   ', speed: null }, { updatedAt: null, speed: 0 }],
    ['an untrimmed time stays untrimmed', { updatedAt: ' 2025-03-07 09:05:00' }, { updatedAt: ' 2025-03-07 09:05:00' }],
    [
      'fractional and negative counts',
      { incremental: 2.9, todayCount: -4, speed: -1 },
      { incremental: 2, todayCount: 0, speed: 0 },
    ],
  ])('%s', (_, fields, expected) => {
    expect(rowFromStored({ ...stored, ...fields })).toMatchObject({
      ...expected,
      live: false,
      collect: true,
      initReady: false,
      rssi: null,
    });
  });

  it('demo rows are live, initialised and keep a whole signal reading', () => {
    expect(rowFromDemo({ ...stored, rssi: -61.7 })).toMatchObject({ live: true, initReady: true, rssi: -61 });
  });
});

describe('the chart reload key', () => {
  const rows = [deviceRow('a', { updatedAt: 't1', todayCount: 4, incremental: 1 }), deviceRow('b')];

  it('joins id, time, count and increment of every row', () => {
    expect(liveChartInvalidateKey(rows)).toBe('a:t1:4:1\u241eb::0:0');
  });

  it('changes with a tick or a new row, not with a new name', () => {
    const key = liveChartInvalidateKey(rows);
    expect(liveChartInvalidateKey([{ ...rows[0], name: 'new' }, rows[1]])).toBe(key);
    expect(liveChartInvalidateKey([{ ...rows[0], updatedAt: 't2' }, rows[1]])).not.toBe(key);
    expect(liveChartInvalidateKey(rows.slice(0, 1))).not.toBe(key);
  });

  it('keeps the devices key over ticks; rows coming or going change it', () => {
    const key = liveDevicesKey(rows);
    expect(liveDevicesKey([{ ...rows[0], updatedAt: 't2', todayCount: 9, name: 'new' }, rows[1]])).toBe(key);
    expect(liveDevicesKey([...rows, deviceRow('c')])).not.toBe(key);
    expect(liveDevicesKey(rows.slice(1))).not.toBe(key);
  });
});
