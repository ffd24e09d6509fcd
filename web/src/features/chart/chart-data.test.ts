import { describe, expect, it } from 'vitest';
import type { ChartColumns, ChartColumnSeries } from '../../native/records';
import { useTimeZone } from '../../testing/time-zone';
import {
  chartMeta,
  compareIds,
  escapeHtml,
  HourOfDayCache,
  hourOfDay,
  hourText,
  lapStatistics,
  LoadedChart,
  mapLoaded,
  PointColumns,
  seriesColorForId,
  seriesInRange,
  snapZoomWindow,
  yAxisMax,
  type MappedSeries,
} from './chart-data';
import {
  appendedPoints,
  buildChartOption,
  pointOpacity,
  tooltipText,
  type ChartOptionInput,
  type ChartTexts,
} from './chart-option';

type Point = [at: number, dayIndex: number, laps: number];

function device(deviceId: string, points: Point[], name = deviceId.toUpperCase()): ChartColumnSeries {
  return {
    deviceId,
    name,
    capturedAtMs: points.map((p) => p[0]),
    dayIndex: points.map((p) => p[1]),
    laps: points.map((p) => p[2]),
  };
}

function columns(series: ChartColumnSeries[], lastId = 10, firstDateKey: string | null = '2025-03-01'): ChartColumns {
  return { lastId, firstDateKey, series };
}

/** A shown series of the given laps at 01:00 of day 0. */
function mapped(laps: number[], name = 'Wheel', days: number[] = laps.map(() => 0)): MappedSeries {
  const source = new PointColumns();
  laps.forEach((l, i) => source.push(new Date(2025, 2, 1, 1).getTime(), days[i], l));
  const { capturedAtMs, dayIndex } = source;
  return {
    deviceId: name,
    name,
    color: 'hsl(0 0% 0%)',
    source,
    start: 0,
    end: source.length,
    capturedAtMs,
    dayIndex,
    laps: source.laps,
  };
}

/** Each shown series as [device id, [at, day, laps] of its points]. */
function points(series: readonly MappedSeries[]): [string, Point[]][] {
  return series.map((s) => [
    s.deviceId,
    Array.from({ length: s.end - s.start }, (_, k): Point => [
      s.capturedAtMs[s.start + k],
      s.dayIndex[s.start + k],
      s.laps[s.start + k],
    ]),
  ]);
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

describe('loading the columns', () => {
  const at = new Date(2025, 2, 2, 10, 0, 0).getTime();
  const reply = columns([
    {
      ...device('a', [
        [at, 1.9, 3],
        [at, 1, 0],
        [at, 1, 2],
      ]),
      // Points the chart cannot place are left out.
      capturedAtMs: [at, at, at, Number.MAX_VALUE, at],
      dayIndex: [1.9, 1, 1, 1, NaN],
      laps: [3, 0, 2, 4, 2],
    },
    device('b', [[at, 1, 0]]),
    { deviceId: 'c', name: 'C' } as ChartColumnSeries,
  ]);

  it('keeps valid points, zero laps only when shown, and drops series left empty', () => {
    const chart = LoadedChart.fromColumns(reply);
    expect(points(mapLoaded(chart, false))).toEqual([
      [
        'a',
        [
          [at, 1, 3],
          [at, 1, 2],
        ],
      ],
    ]);
    expect(points(mapLoaded(chart, true))).toEqual([
      [
        'a',
        [
          [at, 1, 3],
          [at, 1, 0],
          [at, 1, 2],
        ],
      ],
      ['b', [[at, 1, 0]]],
    ]);
    expect(mapLoaded(chart, true).map((s) => [s.name, s.color])).toEqual([
      ['A', seriesColorForId('a')],
      ['B', seriesColorForId('b')],
    ]);
    expect([chart.lastId, chart.firstDateKey]).toEqual([10, '2025-03-01']);
  });

  it('grows its columns without losing points', () => {
    const c = new PointColumns();
    for (let i = 0; i < 1000; i++) c.push(i, Math.floor(i / 100), i % 7);
    expect([c.length, c.capturedAtMs[999], c.dayIndex[999], c.laps[999], c.maxDay, c.dayOrdered]).toEqual([
      1000,
      999,
      9,
      5,
      9,
      true,
    ]);
    c.push(1000, 3, 1);
    expect(c.dayOrdered).toBe(false);
  });

  it('orders device ids by code point, as the store orders their UTF-8 bytes', () => {
    expect(['b', '\u{1F600}', 'a', '\uFFFD', 'ab'].sort(compareIds)).toEqual(['a', 'ab', 'b', '\uFFFD', '\u{1F600}']);
  });
});

describe('adding a tick to the loaded points', () => {
  const day = (d: number, h: number) => new Date(2025, 2, 1 + d, h).getTime();
  const base = () =>
    LoadedChart.fromColumns(
      columns(
        [
          device('b', [
            [day(0, 1), 0, 5],
            [day(1, 2), 1, 7],
          ]),
          device('d', [[day(1, 3), 1, 4]]),
        ],
        3,
      ),
    );

  it.each<[string, ChartColumns, [string, Point[]][]]>([
    [
      'nothing new',
      columns([], 3),
      [
        [
          'b',
          [
            [day(0, 1), 0, 5],
            [day(1, 2), 1, 7],
          ],
        ],
        ['d', [[day(1, 3), 1, 4]]],
      ],
    ],
    [
      'points at the end of their devices, ties ordered by laps',
      columns(
        [
          device('b', [
            [day(1, 2), 1, 7],
            [day(1, 4), 1, 0],
          ]),
          device('d', [[day(1, 5), 1, 9]]),
        ],
        6,
      ),
      [
        [
          'b',
          [
            [day(0, 1), 0, 5],
            [day(1, 2), 1, 7],
            [day(1, 2), 1, 7],
            [day(1, 4), 1, 0],
          ],
        ],
        [
          'd',
          [
            [day(1, 3), 1, 4],
            [day(1, 5), 1, 9],
          ],
        ],
      ],
    ],
    [
      'new devices in the store’s order',
      columns([device('e', [[day(1, 6), 1, 1]]), device('a', [[day(1, 6), 1, 2]])], 5),
      [
        ['a', [[day(1, 6), 1, 2]]],
        [
          'b',
          [
            [day(0, 1), 0, 5],
            [day(1, 2), 1, 7],
          ],
        ],
        ['d', [[day(1, 3), 1, 4]]],
        ['e', [[day(1, 6), 1, 1]]],
      ],
    ],
  ])('adds %s', (_, tick, expected) => {
    const chart = base();
    expect(chart.append(tick)).toBe(expected.reduce((n, [, p]) => n + p.length, 0) - 3);
    expect(points(mapLoaded(chart, true))).toEqual(expected);
    expect(chart.lastId).toBe(tick.lastId);
  });

  it.each<[string, ChartColumns]>([
    ['another day 0', columns([device('b', [[day(1, 5), 1, 1]])], 4, '2025-02-28')],
    ['a store that lost samples', columns([], 2)],
    ['a new name', columns([device('b', [[day(1, 5), 1, 1]], 'Renamed')], 4)],
    ['a point before the last of its device', columns([device('b', [[day(1, 1), 1, 1]])], 4)],
    ['a tie with fewer laps', columns([device('b', [[day(1, 2), 1, 6]])], 4)],
    ['a new latest day', columns([device('d', [[day(2, 0), 2, 1]])], 4)],
  ])('refuses %s, changing nothing', (_, tick) => {
    const chart = base();
    const before = points(mapLoaded(chart, true));
    expect(chart.append(tick)).toBeNull();
    expect(points(mapLoaded(chart, true))).toEqual(before);
    expect(chart.lastId).toBe(3);
  });

  it('parts the points with laps above 0 from all at the first zero, and keeps both growing', () => {
    const chart = base();
    const positiveBefore = mapLoaded(chart, false)[0].source;
    expect(positiveBefore).toBe(mapLoaded(chart, true)[0].source);
    chart.append(
      columns(
        [
          device('b', [
            [day(1, 5), 1, 0],
            [day(1, 6), 1, 8],
          ]),
        ],
        5,
      ),
    );
    expect(points(mapLoaded(chart, false))[0]).toEqual([
      'b',
      [
        [day(0, 1), 0, 5],
        [day(1, 2), 1, 7],
        [day(1, 6), 1, 8],
      ],
    ]);
    expect(points(mapLoaded(chart, true))[0][1]).toHaveLength(4);
    expect(mapLoaded(chart, false)[0].source).not.toBe(mapLoaded(chart, true)[0].source);
  });
});

describe('chartMeta: the calendar anchor is the store’s day 0', () => {
  useTimeZone('Europe/Berlin');

  it('takes day 0 from the store, whatever the selection left out, and the last day of the shown points', () => {
    // The store's first day is 2025-03-28; this reply only holds a device that began on day 3,
    // across the spring clock change.
    const chart = LoadedChart.fromColumns(
      columns(
        [
          device('a', [
            [new Date(2025, 2, 31, 8).getTime(), 3, 5],
            [new Date(2025, 3, 1, 9).getTime(), 4, 0],
          ]),
        ],
        2,
        '2025-03-28',
      ),
    );
    expect(chartMeta(chart, mapLoaded(chart, true))).toEqual({
      dayZeroMs: new Date(2025, 2, 28).getTime(),
      maxDayIndex: 4,
    });
    expect(chartMeta(chart, mapLoaded(chart, false))).toEqual({
      dayZeroMs: new Date(2025, 2, 28).getTime(),
      maxDayIndex: 3,
    });
  });

  it('spans every loaded point when none is shown, falls back to the earliest time, and is null without points', () => {
    const early = new Date(2025, 2, 4, 8).getTime();
    const zeros = LoadedChart.fromColumns(
      columns(
        [
          device('a', [
            [early, 1, 0],
            [early + 86_400_000, 2, 0],
          ]),
        ],
        2,
        '2025-03-03',
      ),
    );
    expect(chartMeta(zeros, mapLoaded(zeros, false))).toEqual({
      dayZeroMs: new Date(2025, 2, 3).getTime(),
      maxDayIndex: 2,
    });
    const noKey = LoadedChart.fromColumns(
      columns(
        [
          device('a', [
            [early + 5, 1, 1],
            [early, 1, 1],
          ]),
        ],
        2,
        'x',
      ),
    );
    expect(chartMeta(noKey, [])?.dayZeroMs).toBe(early);
    expect(chartMeta(LoadedChart.fromColumns(columns([], 0, null)), [])).toBeNull();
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

  it('escapes every value in the tooltip markup, and finds appended points in the series that took them', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const chart = LoadedChart.fromColumns(
      columns([device('x', [[new Date(2025, 2, 1, 6, 30).getTime(), 0, 7]], evil)]),
    );
    const shownAt = () => {
      const drawn = mapLoaded(chart, true);
      return { input: { drawn, yMax: 80, pointCount: 1, demo: false, texts }, optionEnds: [1] };
    };
    const html = tooltipText(shownAt(), texts, { componentType: 'series', seriesIndex: 0, dataIndex: 0 });
    expect(html).toBe(
      '<span style="font-weight:600">&lt;img src=x onerror=alert(1)&gt;</span><br/>Sample date: 2025-03-01<br/>' +
        'Local time: <b>2025-03-01 06:30:00</b><br/>Time of day: 06:30<br/>Added laps: <b>7</b>',
    );
    expect(tooltipText(shownAt(), texts, { componentType: 'xAxis' })).toBe('');
    expect(tooltipText(shownAt(), texts, { componentType: 'series', seriesIndex: 0, dataIndex: 1 })).toBe('');
    // A tick's point, appended to the device's second series: index 0 there is the device's point 1.
    chart.append(columns([device('x', [[new Date(2025, 2, 1, 9, 15).getTime(), 0, 3]], evil)], 11));
    expect(tooltipText(shownAt(), texts, { componentType: 'series', seriesIndex: 1, dataIndex: 0 })).toContain(
      'Local time: <b>2025-03-01 09:15:00</b><br/>Time of day: 09:15<br/>Added laps: <b>3</b>',
    );
    expect(escapeHtml(`a&b"'`)).toBe('a&amp;b&quot;&#39;');
  });

  it.each([
    [false, 20_000, { large: false, symbolSize: 8, opacity: 0.62, animation: false }],
    [false, 2_999, { large: false, symbolSize: 8, opacity: 0.62, animation: true }],
    [false, 3_000, { large: false, symbolSize: 8, opacity: 0.62, animation: false }],
    [false, 24_001, { large: true, symbolSize: 6, opacity: 0.45, animation: false }],
    [false, 55_001, { large: true, symbolSize: 6, opacity: 0.35, animation: false }],
    [true, 14_001, { large: false, symbolSize: 8, opacity: 0.58, animation: false }],
    [true, 30_001, { large: true, symbolSize: 6, opacity: 0.48, animation: false }],
  ])('demo %s with %i points', (demo, count, expected) => {
    const option = buildChartOption({ drawn: [mapped([1, 2])], yMax: 80, pointCount: count, demo, texts }) as {
      animation: boolean;
      series: { large: boolean; symbolSize: number; itemStyle: { opacity: number } }[];
    };
    const [s] = option.series;
    expect({
      large: s.large,
      symbolSize: s.symbolSize,
      opacity: s.itemStyle.opacity,
      animation: option.animation,
    }).toEqual(expected);
    expect(pointOpacity(demo, count)).toBe(expected.opacity);
  });

  it('shows the empty text without points and the legend only with drawn series', () => {
    const empty = buildChartOption({ drawn: [], yMax: 80, pointCount: 0, demo: false, texts }) as Record<
      string,
      unknown
    >;
    expect(empty.legend).toBeUndefined();
    expect((empty.graphic as { style: { text: string } }[])[0].style.text).toBe('No data');
    const full = buildChartOption({
      drawn: [mapped([3], 'A'), mapped([4], '')],
      yMax: 80,
      pointCount: 2,
      demo: false,
      texts,
    });
    expect(full.legend).toEqual({ show: false, selectedMode: true, data: ['A'] });
    expect(full.graphic).toEqual([]);
    expect((full.series as { data: Float64Array }[])[0].data).toEqual(new Float64Array([1, 3]));
  });
});

describe('appendedPoints: what a tick adds to the chart drawn', () => {
  const texts = {} as ChartTexts;
  const at = (h: number) => new Date(2025, 2, 1, h).getTime();
  const load = () => LoadedChart.fromColumns(columns([device('a', [[at(1), 0, 5]]), device('b', [[at(2), 0, 6]])]));
  const input = (chart: LoadedChart, over: Partial<ChartOptionInput> = {}): ChartOptionInput => {
    const drawn = mapLoaded(chart, true);
    return {
      drawn,
      yMax: yAxisMax(drawn),
      pointCount: drawn.reduce((n, s) => n + s.end - s.start, 0),
      demo: false,
      texts,
      ...over,
    };
  };

  it('gives the new points of each series that gained some', () => {
    const chart = load();
    const before = input(chart);
    chart.append(
      columns(
        [
          device('b', [
            [at(3), 0, 7],
            [at(4), 0, 8],
          ]),
        ],
        12,
      ),
    );
    // For the second device's series of appended points, after the two devices' own.
    expect(appendedPoints(before, input(chart))).toEqual([
      {
        seriesIndex: 3,
        data: [
          [3, 7],
          [4, 8],
        ],
      },
    ]);
    expect(appendedPoints(input(chart), input(chart))).toEqual([]);
  });

  it.each<[string, (chart: LoadedChart) => ChartOptionInput | null]>([
    ['nothing drawn yet', () => null],
    ['another y axis', (chart) => ({ ...input(chart), yMax: 90 })],
    ['another opacity tier', (chart) => ({ ...input(chart), pointCount: 30_000 })],
    ['other texts', (chart) => ({ ...input(chart), texts: { ...texts } })],
    [
      'a range that starts elsewhere',
      (chart) => ({ ...input(chart), drawn: input(chart).drawn.map((s) => ({ ...s, start: 1 })) }),
    ],
    ['a new device', (chart) => ({ ...input(chart), drawn: input(chart).drawn.slice(1) })],
    [
      'points no longer drawn',
      (chart) => ({ ...input(chart), drawn: input(chart).drawn.map((s) => ({ ...s, end: s.end + 1 })) }),
    ],
  ])('asks for a whole option after %s', (_, drawnFrom) => {
    const chart = load();
    expect(appendedPoints(drawnFrom(chart), input(chart))).toBeNull();
  });
});

describe('seriesInRange', () => {
  const series = (days: number[]): MappedSeries => {
    const s = mapped(
      days.map(() => 1),
      'a',
      days,
    );
    if (days.some((d, i) => i > 0 && d < days[i - 1])) expect(s.source.dayOrdered).toBe(false);
    return s;
  };
  it.each([
    ['in day order', [0, 0, 1, 2, 2, 3, 5], 2, 3, [2, 2, 3]],
    ['given backwards', [0, 1, 2, 3], 3, 1, [1, 2, 3]],
    ['out of order', [3, 1, 2, 0, 2], 1, 2, [1, 2, 2]],
    ['nothing left', [0, 4], 1, 3, []],
  ])('%s', (_, days, from, to, kept) => {
    const [s] = seriesInRange([series(days)], from, to);
    expect(points([s])[0][1].map((p) => p[1])).toEqual(kept);
  });

  it('hands back the series itself when every point is in range', () => {
    const s = series([1, 2]);
    expect(seriesInRange([s], 0, 5)[0]).toBe(s);
  });
});
