import { describe, expect, it } from 'vitest';
import { columnsOfBytes } from './chart-bytes';
import type { ChartBytesHead } from './records';

// Two series of 2 and 1 points, laid out by hand: times, then laps (doubles), then days (int32).
function layout(times: number[], laps: number[], days: number[]): ArrayBuffer {
  const bytes = new ArrayBuffer(times.length * 20);
  const view = new DataView(bytes);
  const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  times.forEach((v, i) => view.setFloat64(i * 8, v, little));
  laps.forEach((v, i) => view.setFloat64(times.length * 8 + i * 8, v, little));
  days.forEach((v, i) => view.setInt32(times.length * 16 + i * 4, v, little));
  return bytes;
}

const head: ChartBytesHead = {
  lastId: 9,
  firstDateKey: '2024-05-01',
  points: 3,
  series: [
    { deviceId: 'a', name: 'Wheel A', points: 2 },
    { deviceId: 'b', name: 'b', points: 1 },
  ],
  bytesPath: '/.reply-bytes/x',
};

describe('chart bytes', () => {
  it('view each series in its share of every block', () => {
    const columns = columnsOfBytes(head, layout([1e12, 1e12 + 60_000, 1.2e12], [0, 5, 7], [0, 1, 2]));
    expect(columns.lastId).toBe(9);
    expect(columns.firstDateKey).toBe('2024-05-01');
    expect(
      columns.series.map((s) => ({
        ...s,
        capturedAtMs: [...s.capturedAtMs],
        laps: [...s.laps],
        dayIndex: [...s.dayIndex],
      })),
    ).toEqual([
      { deviceId: 'a', name: 'Wheel A', capturedAtMs: [1e12, 1e12 + 60_000], laps: [0, 5], dayIndex: [0, 1] },
      { deviceId: 'b', name: 'b', capturedAtMs: [1.2e12], laps: [7], dayIndex: [2] },
    ]);
  });

  it.each([
    ['too few bytes', head, new ArrayBuffer(59), 'chart bytes do not match their head: 59 bytes for 3 points'],
    ['too many bytes', head, new ArrayBuffer(80), 'chart bytes do not match their head: 80 bytes for 3 points'],
    [
      'series that do not add up',
      { ...head, points: 4 },
      new ArrayBuffer(80),
      'chart bytes do not match their head: 80 bytes for 4 points',
    ],
    [
      'a count that is no count',
      { ...head, series: [{ deviceId: 'a', name: 'a', points: -1 }] },
      new ArrayBuffer(60),
      'chart bytes do not match their head: 60 bytes for 3 points',
    ],
  ])('refuse %s', (_, h, bytes, text) => {
    expect(() => columnsOfBytes(h as ChartBytesHead, bytes)).toThrow(text);
  });
});
