import { describe, expect, it } from 'vitest';
import type { ChartPoint, ChartSeries } from '../../native/records';
import { useTimeZone } from '../../testing/time-zone';
import {
  escapeHtml,
  HourOfDayCache,
  hourOfDay,
  hourText,
  lapStatistics,
  mapReply,
  seriesColorForId,
  seriesInRange,
  seriesMeta,
  snapZoomWindow,
  yAxisMax,
  type MappedSeries,
} from './chart-data';
import { buildChartOption, pointOpacity, tooltipText, type ChartTexts } from './chart-option';

function point(at: Date, laps: number, dayIndex = 0, dateKey = at.toISOString().slice(0, 10)): ChartPoint {
  return { capturedAtMs: at.getTime(), dateKey, dayIndex, laps };
}

function mapped(laps: number[], name = 'Wheel'): MappedSeries {
  return {
    deviceId: name,
    name,
    color: 'hsl(0 0% 0%)',
    samples: laps.map((l) => ({ capturedAtMs: 0, dateKey: '2025-03-01', dayIndex: 0, laps: l, hour: 1 })),
  };
}

describe('seriesColorForId', () => {
  it.each([
    ['demo-device-01', 'hsl(184.0 57% 41%)'],
    ['abc', 'hsl(318 76% 46%)'],
    // The demo palette, its number from the id's hash when the id has no number.
    ['demo-device-X1', 'hsl(194.0 72% 53%)'],
    ['', 'hsl(12 52% 38%)'],
  ])('%s', (id, colour) => {
    expect(seriesColorForId(id)).toBe(colour);
  });

  it('depends on the id alone and wraps long ids in 32 bits', () => {
    const long = 'aa:bb:cc:dd:ee:ff'.repeat(20);
    expect(seriesColorForId(long)).toMatch(/^hsl\(\d+ \d+% \d+%\)$/);
    expect(seriesColorForId(long)).toBe(seriesColorForId(long));
  });
});

describe('hours of day', () => {
  it.each([
    [23.9991667, '24:00'],
    [6.5, '06:30'],
    [0, '00:00'],
    [9.999999, '09:59'],
    [NaN, '00:00'],
    [-3, '00:00'],
    [24, '24:00'],
  ])('hourText(%f) = %s', (v, text) => {
    expect(hourText(v)).toBe(text);
  });

  it('reads the local wall clock, whole seconds included', () => {
    expect(hourText(hourOfDay(new Date(2025, 2, 1, 23, 59, 57).getTime()))).toBe('24:00');
    expect(hourOfDay(new Date(2025, 2, 1, 6, 30, 0).getTime())).toBe(6.5);
    expect(hourOfDay(NaN)).toBe(0);
  });

  describe('on a day with a clock change', () => {
    useTimeZone('Europe/Berlin');
    it('agrees with the one-instant form over days with and without a change, in any order', () => {
      const cache = new HourOfDayCache();
      const start = new Date(2025, 2, 29).getTime();
      const instants = Array.from({ length: 600 }, (_, i) => start + i * 997_000);
      instants.push(new Date(2025, 9, 26, 2, 30).getTime(), start + 5_000, new Date(2025, 9, 26, 23, 59, 59).getTime());
      for (const ms of instants) expect(cache.of(ms)).toBe(hourOfDay(ms));
    });

    it('is the time the clock showed, not the time since midnight', () => {
      // 2025-03-30: 02:00 became 03:00, so 10:15 is 9.25 hours after midnight.
      expect(hourOfDay(new Date(2025, 2, 30, 10, 15).getTime())).toBe(10.25);
      // 2025-10-26: 03:00 became 02:00 again.
      expect(hourOfDay(new Date(2025, 9, 26, 22, 45).getTime())).toBe(22.75);
    });
  });
});

describe('yAxisMax', () => {
  it.each([
    [[100], 108],
    [[70], 80],
    [[74.1], 81],
    [[0], 80],
    [[], 80],
    [[5, 1000, 3], 1080],
  ])('largest of %j', (laps, top) => {
    expect(yAxisMax([mapped(laps)])).toBe(top);
  });

  it('is 80 with no series in range, and counts series hidden in the legend', () => {
    expect(yAxisMax([])).toBe(80);
    expect(yAxisMax([mapped([10]), mapped([200], 'hidden')])).toBe(216);
  });
});

describe('lapStatistics', () => {
  it.each([
    [[5], { count: 1, avg: 5, max: 5, min: 5, std: 0 }],
    [[2, 4, 4, 4, 5, 5, 7, 9], { count: 8, avg: 5, max: 9, min: 2, std: Math.sqrt(32 / 7) }],
    [[], { count: 0, avg: null, max: null, min: null, std: null }],
  ])('%j', (values, stats) => {
    expect(lapStatistics(values)).toEqual(stats);
  });

  it('takes a million values without spreading them into arguments', () => {
    const values = Array.from({ length: 1_000_000 }, (_, i) => i % 100);
    expect(lapStatistics(values).max).toBe(99);
  });
});

describe('snapZoomWindow', () => {
  it.each([
    [3.4, 7.6, { start: 3, end: 8 }],
    [24, 24, { start: 23, end: 24 }],
    [0, 0, { start: 0, end: 1 }],
    [5.5, 5.2, { start: 6, end: 7 }],
    [-2, 30, { start: 0, end: 24 }],
    [3.0004, 8, null],
    [0, 24, null],
    [NaN, 4, null],
  ])('%f to %f', (start, end, snapped) => {
    expect(snapZoomWindow(start, end)).toEqual(snapped);
  });
});

describe('mapReply', () => {
  const at = new Date(2025, 2, 2, 10, 0, 0);
  const reply: ChartSeries[] = [
    {
      deviceId: 'a',
      name: 'A',
      samples: [
        point(at, 3, 1.9),
        point(at, 0, 1),
        { capturedAtMs: Number.MAX_VALUE, dateKey: '2025-03-02', dayIndex: 1, laps: 4 },
        { capturedAtMs: at.getTime(), dateKey: 7 as unknown as string, dayIndex: 1, laps: 2 },
        { capturedAtMs: at.getTime(), dateKey: '2025-03-02', dayIndex: NaN, laps: 2 },
      ],
    },
    { deviceId: 'b', name: 'B', samples: [point(at, 0, 1)] },
  ];

  it('keeps valid points, zero laps only when shown, and drops series left empty', () => {
    const shown = mapReply(reply, false);
    expect(shown.map((s) => [s.deviceId, s.samples.map((p) => [p.laps, p.dayIndex, p.dateKey, p.hour])])).toEqual([
      ['a', [[3, 1, '2025-03-02', 10], [2, 1, '', 10]]],
    ]);
    expect(shown[0].color).toBe(seriesColorForId('a'));
    expect(mapReply(reply, true).map((s) => [s.deviceId, s.samples.length])).toEqual([
      ['a', 3],
      ['b', 1],
    ]);
  });
});

describe('seriesMeta: the calendar anchor is the store’s day 0', () => {
  useTimeZone('Europe/Berlin');

  it('takes day 0 from a point’s date key minus its day index, whatever the selection left out', () => {
    // The store's first day is 2025-03-28; this reply only holds a device that began on day 3,
    // across the spring clock change.
    const day3 = new Date(2025, 2, 31, 8);
    const meta = seriesMeta([{ samples: [point(day3, 5, 3, '2025-03-31'), point(new Date(2025, 3, 1, 9), 1, 4, '2025-04-01')] }]);
    expect(meta).toEqual({ dayZeroMs: new Date(2025, 2, 28).getTime(), maxDayIndex: 4 });
  });

  it('prefers the smallest day index (the demo store clamps large ones) and falls back to the earliest time', () => {
    const clamped = point(new Date(2025, 2, 10, 8), 1, 2, '2025-03-10');
    const early = point(new Date(2025, 2, 4, 8), 1, 1, '2025-03-04');
    expect(seriesMeta([{ samples: [clamped, early] }])?.dayZeroMs).toBe(new Date(2025, 2, 3).getTime());
    const noKey = { ...early, dateKey: '' };
    expect(seriesMeta([{ samples: [noKey] }])?.dayZeroMs).toBe(early.capturedAtMs);
    expect(seriesMeta([{ samples: [] }])).toBeNull();
  });
});

describe('the option and its tooltip', () => {
  const texts: ChartTexts = {
    dayClock: 'x',
    lapsDelta: 'y',
    empty: 'No data',
    captureDate: 'Sample date',
    localTime: 'Local time',
    hod: 'Time of day',
    lapsInc: 'Added laps',
  };

  it('escapes every value in the tooltip markup', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const series: MappedSeries = {
      ...mapped([7], evil),
      samples: [{ capturedAtMs: new Date(2025, 2, 1, 6, 30).getTime(), dateKey: '2025-03-01', dayIndex: 0, laps: 7, hour: 6.5 }],
    };
    const html = tooltipText([series], texts, { componentType: 'series', seriesIndex: 0, dataIndex: 0 });
    expect(html).toBe(
      '<span style="font-weight:600">&lt;img src=x onerror=alert(1)&gt;</span><br/>Sample date: 2025-03-01<br/>' +
        'Local time: <b>2025-03-01 06:30:00</b><br/>Time of day: 06:30<br/>Added laps: <b>7</b>',
    );
    expect(tooltipText([series], texts, { componentType: 'xAxis' })).toBe('');
    expect(escapeHtml(`a&b"'`)).toBe('a&amp;b&quot;&#39;');
  });

  it.each([
    [false, 20_000, { large: false, symbolSize: 8, opacity: 0.62, animation: true }],
    [false, 24_001, { large: true, symbolSize: 6, opacity: 0.45, animation: true }],
    [false, 55_001, { large: true, symbolSize: 6, opacity: 0.35, animation: false }],
    [true, 14_001, { large: false, symbolSize: 8, opacity: 0.58, animation: true }],
    [true, 30_001, { large: true, symbolSize: 6, opacity: 0.48, animation: false }],
  ])('demo %s with %i points', (demo, count, expected) => {
    const option = buildChartOption({ drawn: [mapped([1, 2])], yMax: 80, pointCount: count, demo, texts }) as {
      animation: boolean;
      series: { large: boolean; symbolSize: number; itemStyle: { opacity: number } }[];
    };
    const [s] = option.series;
    expect({ large: s.large, symbolSize: s.symbolSize, opacity: s.itemStyle.opacity, animation: option.animation }).toEqual(
      expected,
    );
    expect(pointOpacity(demo, count)).toBe(expected.opacity);
  });

  it('shows the empty text without points and the legend only with drawn series', () => {
    const empty = buildChartOption({ drawn: [], yMax: 80, pointCount: 0, demo: false, texts }) as Record<string, unknown>;
    expect(empty.legend).toBeUndefined();
    expect((empty.graphic as { style: { text: string } }[])[0].style.text).toBe('No data');
    const full = buildChartOption({ drawn: [mapped([3], 'A'), mapped([4], '')], yMax: 80, pointCount: 2, demo: false, texts });
    expect(full.legend).toEqual({ show: false, selectedMode: true, data: ['A'] });
    expect(full.graphic).toEqual([]);
    expect((full.series as { data: Float64Array }[])[0].data).toEqual(new Float64Array([1, 3]));
  });
});

describe('seriesInRange', () => {
  const at = (dayIndex: number) => ({ capturedAtMs: dayIndex, dateKey: '', dayIndex, laps: 1, hour: 0 });
  const series = (days: number[]): MappedSeries => ({ deviceId: 'a', name: 'a', color: '', samples: days.map(at) });
  it.each([
    ['in day order', [0, 0, 1, 2, 2, 3, 5], 2, 3, [2, 2, 3]],
    ['given backwards', [0, 1, 2, 3], 3, 1, [1, 2, 3]],
    ['out of order', [3, 1, 2, 0, 2], 1, 2, [1, 2, 2]],
    ['nothing left', [0, 4], 1, 3, []],
  ])('%s', (_, days, from, to, kept) => {
    const [s] = seriesInRange([series(days)], from, to);
    expect(s.samples.map((p) => p.dayIndex)).toEqual(kept);
  });

  it('hands back the series itself when every point is in range', () => {
    const s = series([1, 2]);
    expect(seriesInRange([s], 0, 5)[0]).toBe(s);
  });
});
