import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../../testing/time-zone';
import { buildExportSelection, dayOf, pickedRangeIndexes, rangeLabel } from './day-index';

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d);
const key = (d: Date) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

function describeSelection(s: ReturnType<typeof buildExportSelection>): string {
  if (s.kind === 'single') return `single ${key(s.date)}`;
  if (s.kind === 'range') return `range ${key(s.from)}..${key(s.to)}`;
  return 'all';
}

describe('buildExportSelection', () => {
  const anchor = day(2025, 3, 1);
  it.each([
    ['one day', anchor, 5, 4, 4, 'single 2025-03-05'],
    ['a range', anchor, 5, 1, 3, 'range 2025-03-02..2025-03-04'],
    ['a range given backwards', anchor, 5, 3, 1, 'range 2025-03-02..2025-03-04'],
    ['ends beyond the span, clamped', anchor, 3, -2, 9, 'range 2025-03-01..2025-03-03'],
    ['a span of 0 counts as one day', anchor, 0, 0, 2, 'single 2025-03-01'],
    ['an invalid anchor', new Date(NaN), 5, 0, 1, 'all'],
    ['an end that is not a number', anchor, 5, 0, NaN, 'all'],
  ])('%s', (_, a, span, from, to, expected) => {
    expect(describeSelection(buildExportSelection(a, span, from, to))).toBe(expected);
  });
});

describe('local days across a clock change', () => {
  useTimeZone('Europe/Berlin');

  it('counts calendar days, never 24-hour steps', () => {
    // 2025-03-30 has 23 hours, 2025-10-26 has 25.
    const anchor = day(2025, 3, 29);
    for (const i of [0, 1, 2, 3]) {
      const d = dayOf(anchor, i);
      expect([key(d), d.getHours(), d.getMinutes()]).toEqual([key(day(2025, 3, 29 + i)), 0, 0]);
    }
    expect(describeSelection(buildExportSelection(day(2025, 10, 25), 3, 1, 2))).toBe('range 2025-10-26..2025-10-27');
    expect(pickedRangeIndexes({ from: day(2025, 3, 31) }, { start: anchor, end: day(2025, 4, 5) }, anchor, 8)).toEqual([
      2, 2,
    ]);
  });
});

describe('rangeLabel', () => {
  it.each([
    [day(2025, 3, 1), 0, 2, ' — ', '2025-03-01 — 2025-03-03'],
    [day(2025, 3, 1), 4, 4, ' ～ ', '2025-03-05 ～ 2025-03-05'],
    [new Date(NaN), 0, 0, ' — ', '—'],
  ])('%s + %i..%i', (anchor, from, to, sep, expected) => {
    expect(rangeLabel(anchor, from, to, sep)).toBe(expected);
  });
});

describe('pickedRangeIndexes (the calendar OK)', () => {
  const anchor = day(2025, 3, 1);
  const bounds = { start: anchor, end: day(2025, 3, 5) };
  it.each([
    ['only a start day: that one day', { from: day(2025, 3, 3) }, [2, 2]],
    ['picked backwards: stored low to high', { from: day(2025, 3, 4), to: day(2025, 3, 2) }, [1, 3]],
    ['reaching past both bounds: kept inside', { from: day(2025, 2, 20), to: day(2025, 3, 20) }, [0, 4]],
    ['entirely after the last day: the last day', { from: day(2025, 3, 9), to: day(2025, 3, 12) }, [4, 4]],
    ['a time of day counts as its day', { from: new Date(2025, 2, 2, 18, 30) }, [1, 1]],
  ])('%s', (_, picked, expected) => {
    expect(pickedRangeIndexes(picked, bounds, anchor, 5)).toEqual(expected);
  });
});
