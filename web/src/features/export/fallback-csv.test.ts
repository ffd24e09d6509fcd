import { describe, expect, it } from 'vitest';
import { deviceRow } from '../../testing/fixtures';
import {
  buildFallbackCsv,
  exportArgsOf,
  fallbackFileName,
  rangeLabelOf,
  rowPassesFallback,
  type DaySelection,
} from './fallback-csv';

const day = (d: number) => new Date(2025, 2, d);

describe('the command record', () => {
  it.each<[string, DaySelection, string[] | null, boolean, unknown]>([
    [
      'one day, all devices',
      { kind: 'single', date: day(5) },
      null,
      false,
      { filter: { kind: 'single', date: '2025-03-05' }, deviceIds: null, mergeByHour: false },
    ],
    [
      'a range given backwards',
      { kind: 'range', from: day(9), to: day(2) },
      ['b'],
      true,
      { filter: { kind: 'range', from: '2025-03-02', to: '2025-03-09' }, deviceIds: ['b'], mergeByHour: true },
    ],
    [
      'no date limit, an empty device list',
      { kind: 'all' },
      [],
      false,
      { filter: { kind: 'all' }, deviceIds: null, mergeByHour: false },
    ],
  ])('%s', (_, selection, ids, merge, args) => {
    expect(exportArgsOf(selection, ids, merge)).toEqual(args);
  });

  it.each([
    [{ kind: 'all' } as const, '全部'],
    [{ kind: 'single', date: '2025-03-05' } as const, '单日 · 2025-03-05'],
    [{ kind: 'range', from: '2025-03-02', to: '2025-03-09' } as const, '2025-03-02 — 2025-03-09'],
  ])('range label of %j', (filter, label) => {
    expect(rangeLabelOf(filter)).toBe(label);
  });

  it('names the fallback file by the kind and the local minute', () => {
    expect(fallbackFileName('day', new Date(2025, 2, 5, 9, 7, 59))).toBe(
      'ble-tallymere-export_day_ui_2025-03-05_0907.csv',
    );
  });
});

describe('the fallback row test', () => {
  const single = { kind: 'single', date: '2025-03-05' } as const;
  const range = { kind: 'range', from: '2025-03-02', to: '2025-03-05' } as const;
  it.each([
    ['a row of the day', '2025-03-05 10:00:00', single, null, true],
    ['a row of another day', '2025-03-06 00:00:00', single, null, false],
    ['a row with spaces before its day', '  2025-03-05 10:00:00', single, null, true],
    ['both ends of a range count', '2025-03-02 00:00:00', range, null, true],
    ['only the first ten characters are the day', '2025-03-05x', range, null, true],
    ['no time, date-limited', null, single, null, false],
    ['the dash placeholder', '—', range, null, false],
    ['a malformed day', '2025-3-05 10:00:00', single, null, false],
    ['no time, all dates', null, { kind: 'all' } as const, null, true],
    ['a device outside the selection', '2025-03-05 10:00:00', single, ['other'], false],
    ['a device inside the selection', '2025-03-05 10:00:00', single, ['a'], true],
  ])('%s', (_, updatedAt, filter, ids, passes) => {
    expect(rowPassesFallback(deviceRow('a', { updatedAt }), filter, ids)).toBe(passes);
  });
});

describe('buildFallbackCsv', () => {
  it('writes a byte-order mark, the fixed header, quoted fields and clamped numbers, CR LF between lines', () => {
    const csv = buildFallbackCsv([
      deviceRow('aa:01', {
        name: 'Wheel, "big"',
        incremental: -3,
        todayCount: 40,
        speed: 1.5,
        updatedAt: '2025-03-05 10:00:00',
      }),
      deviceRow('aa:02', { name: 'Line\nbreak', incremental: 7, todayCount: NaN, speed: -1, updatedAt: null }),
    ]);
    expect(csv).toBe(
      '\uFEFF时间,设备名称,设备ID,增量圈数,当天圈数,速度\r\n' +
        '2025-03-05 10:00:00,"Wheel, ""big""",aa:01,0,40,1.50\r\n' +
        ',"Line\nbreak",aa:02,7,0,0.00',
    );
    expect(Array.from(new TextEncoder().encode(csv).slice(0, 3))).toEqual([0xef, 0xbb, 0xbf]);
  });

  it.each([
    ['=1+1', "'=1+1"],
    ['@SUM(1+1)', "'@SUM(1+1)"],
    ['+41', "'+41"],
    ['-2', "'-2"],
    ['\tWheel', "'\tWheel"],
    ['\rWheel', `"'\rWheel"`],
    ['=SUM(1,2)', `"'=SUM(1,2)"`],
    ['=HYPERLINK("x")', `"'=HYPERLINK(""x"")"`],
    ['Wheel=1', 'Wheel=1'],
    [' =1', ' =1'],
    ["'=1", "'=1"],
  ])('writes the name %j as text: %s', (name, field) => {
    const csv = buildFallbackCsv([
      deviceRow('aa:01', { name, incremental: 1, todayCount: 2, speed: 0, updatedAt: '2025-03-05 10:00:00' }),
    ]);
    expect(csv.split('\r\n')[1]).toBe(`2025-03-05 10:00:00,${field},aa:01,1,2,0.00`);
  });

  it('guards the id too, never the numbers', () => {
    const csv = buildFallbackCsv([
      deviceRow('-aa', { name: '@x', incremental: -3, todayCount: 5, speed: -1, updatedAt: '2025-03-05 10:00:00' }),
    ]);
    expect(csv.split('\r\n')[1]).toBe("2025-03-05 10:00:00,'@x,'-aa,0,5,0.00");
  });
});
