import { act, cleanup, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChartColumns, DeviceSampleRow } from '../../native/records';
import { FakeBridge } from '../../testing/fake-bridge';
import { chartBytes } from '../../testing/fake/chart';
import { fakeCharts, latestFakeChart } from '../../testing/fake-chart-engine';
import { renderWithProviders } from '../../testing/render';
import {
  HourlyLapsScatterChart,
  type ChartFiltersBarSlot,
  type ChartFiltersInput,
  type HourlyLapsScatterChartProps,
} from './HourlyLapsScatterChart';

const A = 'aa:00:00:00:00:01';
const B = 'aa:00:00:00:00:02';

interface HarnessProps extends Partial<Omit<HourlyLapsScatterChartProps, 'filters' | 'renderFiltersBar'>> {
  applied?: string[] | null;
  range?: [number, number];
}

let calendar: unknown[][];

function SlotProbe({ chartPanelTrailing, showZeroValues, onShowZeroValuesChange, disabled }: ChartFiltersBarSlot) {
  return (
    <div data-testid="filters-slot" data-disabled={String(!!disabled)}>
      <label>
        <input
          type="checkbox"
          checked={!!showZeroValues}
          onChange={(e) => onShowZeroValuesChange?.(e.target.checked)}
        />
        Show zeros
      </label>
      {chartPanelTrailing}
    </div>
  );
}

function Harness({ applied = null, range = [0, 99], ...props }: HarnessProps) {
  const filters: ChartFiltersInput = {
    appliedDeviceIds: applied,
    rangeDayIdxFrom: range[0],
    rangeDayIdxTo: range[1],
    resetCalendarToEmpty: () => calendar.push(['reset']),
    applyChartMetaFromSeries: (dayZeroMs, maxDayIndex) => calendar.push(['fit', new Date(dayZeroMs), maxDayIndex]),
  };
  return <HourlyLapsScatterChart filters={filters} renderFiltersBar={(slot) => <SlotProbe {...slot} />} {...props} />;
}

function seededBridge(): FakeBridge {
  return new FakeBridge().seedSamples(
    [
      { deviceId: A, incremental: 12, recordedAt: '2025-03-01 06:30:00' },
      { deviceId: A, incremental: 0, recordedAt: '2025-03-01 07:00:00' },
      { deviceId: A, incremental: 30, recordedAt: '2025-03-02 23:59:57' },
      { deviceId: B, incremental: 5, recordedAt: '2025-03-03 10:00:00' },
    ],
    { [A]: 'Wheel A', [B]: 'Wheel B' },
  );
}

// Each series' points as [hour, laps] pairs, appended ones included (the chart takes them flat).
const drawnSeries = () =>
  latestFakeChart()!
    .shownSeries()
    .map(([name, data]) => [name, Array.from({ length: data.length / 2 }, (_, i) => [data[2 * i], data[2 * i + 1]])]);
const stat = (label: string) => document.querySelector(`[data-stat="chart.stats.${label}"]`)?.textContent;
const settle = () => act(async () => {});
// The chart's reads of the live store in order: a full load (its bytes) with afterId null, then
// each tick's columns after a sample id.
const liveReads = (bridge: FakeBridge) =>
  bridge.calls
    .filter((c) => c.cmd === 'get_live_chart_bytes' || c.cmd === 'get_live_chart_columns')
    .map((c) => ({ deviceIds: c.args?.deviceIds, afterId: c.cmd === 'get_live_chart_bytes' ? null : c.args?.afterId }));

async function renderChart(bridge: FakeBridge | null, props: HarnessProps = {}) {
  const view = renderWithProviders(<Harness {...props} />, { bridge });
  await settle();
  await settle();
  return view;
}

beforeEach(() => {
  calendar = [];
  fakeCharts.length = 0;
});

describe('loading and drawing', () => {
  it('draws every stored sample with laps at its local hour, per device, and shows their statistics', async () => {
    const { rerender } = await renderChart(seededBridge());
    expect(screen.getByRole('figure', { name: '2 devices, laps scatter (ECharts)' })).toBeTruthy();
    expect(drawnSeries()).toEqual([
      [
        'Wheel A',
        [
          [6.5, 12],
          [23 + 59 / 60 + 57 / 3600, 30],
        ],
      ],
      ['Wheel B', [[10, 5]]],
    ]);
    expect(latestFakeChart()!.option.yAxis).toMatchObject({ max: 80 });
    expect([stat('avgLabel'), stat('maxLabel'), stat('minLabel'), stat('stdLabel'), stat('countLabel')]).toEqual([
      '15.67',
      '30',
      '5',
      '12.90',
      '3',
    ]);
    expect(calendar).toEqual([['fit', new Date(2025, 2, 1), 2]]);
    const legend = screen.getByRole('group', { name: 'Show or hide devices on the chart' });
    expect(
      within(legend)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Wheel A', 'Wheel B']);

    // Only the days of the range are drawn; the legend follows.
    rerender(<Harness range={[1, 1]} />);
    expect(drawnSeries()).toEqual([['Wheel A', [[23 + 59 / 60 + 57 / 3600, 30]]]]);
    expect(
      within(legend)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Wheel A']);
  });

  it('anchors the calendar on the store’s day 0 when the selection leaves the first day out', async () => {
    const bridge = seededBridge();
    await renderChart(bridge, { applied: [B] });
    expect(liveReads(bridge)).toEqual([{ deviceIds: [B], afterId: null }]);
    expect(calendar).toEqual([['fit', new Date(2025, 2, 1), 2]]);
  });

  it('maps the reply again when "Show zeros" changes, without another request', async () => {
    const bridge = new FakeBridge().seedSamples([{ deviceId: A, incremental: 0, recordedAt: '2025-03-04 08:00:00' }]);
    const { user } = await renderChart(bridge);
    expect(latestFakeChart()!.option.series).toEqual([]);
    expect((latestFakeChart()!.option.graphic as { style: { text: string } }[])[0].style.text).toBe('No data');
    // The calendar still spans the reply's days.
    expect(calendar).toEqual([['fit', new Date(2025, 2, 4), 0]]);

    await user.click(screen.getByRole('checkbox', { name: 'Show zeros' }));
    expect(drawnSeries()).toEqual([[A, [[8, 0]]]]);
    expect(liveReads(bridge)).toHaveLength(1);
  });

  it('drops a reply that a newer load overtook', async () => {
    const bridge = seededBridge();
    const first = bridge.hold('get_live_chart_bytes');
    const { rerender } = renderWithProviders(<Harness liveChartReloadKey="k1" />, { bridge });
    await first.called;
    rerender(<Harness liveChartReloadKey="k2" />);
    await settle();
    await settle();
    expect(drawnSeries().map(([name]) => name)).toEqual(['Wheel A', 'Wheel B']);
    const stale: ChartColumns = {
      lastId: 1,
      firstDateKey: '1970-01-01',
      series: [{ deviceId: 'x', name: 'stale', capturedAtMs: [0], dayIndex: [0], laps: [1] }],
    };
    first.resolve(chartBytes(bridge.replyBytes, stale));
    await settle();
    expect(drawnSeries().map(([name]) => name)).toEqual(['Wheel A', 'Wheel B']);
  });

  it('shows a failed live load and clears the chart when the alert is closed', async () => {
    const bridge = seededBridge().failNext('get_live_chart_bytes', 'database is locked');
    const { user } = await renderChart(bridge);
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain(
      'Could not load the live chart (this must run inside the desktop app): database is locked',
    );
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(calendar).toEqual([['reset']]);
    expect(screen.getByTestId('filters-slot').dataset.disabled).toBe('false');
  });
});

describe('the demo store', () => {
  it('asks to leave demo mode when the demo store is empty and no device is chosen', async () => {
    const bridge = new FakeBridge().respond('demo_ensure_dataset', () => ({ created: false, rows: 0, devices: 10 }));
    const leave = vi.fn();
    const { user } = await renderChart(bridge, { demoPresentationMode: true, onDemoPresentationModeChange: leave });
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toBe(
      'No chart rows in the demo DB. Exit demo or reload demo from the left if this persists.OK',
    );
    expect(leave).not.toHaveBeenCalled();
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(leave).toHaveBeenCalledWith(false);
    expect(calendar).toEqual([['reset']]);
  });

  it('only clears the chart for an empty reply to a device selection, and never leaves when not allowed', async () => {
    const bridge = new FakeBridge();
    const leave = vi.fn();
    await renderChart(bridge, { demoPresentationMode: true, applied: ['nobody'], onDemoPresentationModeChange: leave });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('demo_get_chart_bytes')).toEqual([{ deviceIds: ['nobody'] }]);
    expect(calendar).toEqual([['reset']]);

    bridge.failNext('demo_get_chart_bytes', '演示库起始日解析失败。');
    const again = await renderChart(bridge, {
      demoPresentationMode: true,
      allowExitDemo: false,
      onDemoPresentationModeChange: leave,
    });
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain(
      'Could not load the demo chart (this must run inside the desktop app): 演示库起始日解析失败。',
    );
    await again.user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(leave).not.toHaveBeenCalled();
  });

  it('draws the demo data set after making sure it exists', async () => {
    const bridge = new FakeBridge();
    await renderChart(bridge, { demoPresentationMode: true });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['demo_ensure_dataset', 'demo_get_chart_bytes']);
    expect(drawnSeries()).toHaveLength(10);
    expect((latestFakeChart()!.option.series as { itemStyle: { opacity: number } }[])[0].itemStyle.opacity).toBe(0.72);
  });
});

describe('sampling ticks', () => {
  type Stored = Partial<DeviceSampleRow> & { deviceId: string };
  const C = 'aa:00:00:00:00:00';
  const sample = (deviceId: string, recordedAt: string, incremental: number): Stored => ({
    deviceId,
    recordedAt,
    incremental,
  });

  /** Everything the chart shows: its points, their drawing, the statistics, the legend and the calendar. */
  function shownState() {
    const chart = latestFakeChart()!;
    const option = chart.option as {
      series: { itemStyle: { color: string; opacity: number }; large: boolean }[];
      yAxis: unknown;
      legend: unknown;
    };
    return {
      points: drawnSeries(),
      drawing: option.series.map((s) => [s.itemStyle.color, s.itemStyle.opacity, s.large]),
      yAxis: option.yAxis,
      legend: option.legend,
      stats: ['avgLabel', 'maxLabel', 'minLabel', 'stdLabel', 'countLabel'].map(stat),
      buttons: screen.queryAllByRole('button', { pressed: true }).map((b) => b.textContent),
      calendar: calendar.at(-1),
    };
  }

  async function tickThrough(
    bridge: FakeBridge,
    props: HarnessProps,
    ticks: Stored[][],
    names: Record<string, string> = {},
  ) {
    const view = await renderChart(bridge, props);
    for (const [i, stored] of ticks.entries()) {
      bridge.seedSamples(stored, names);
      view.rerender(<Harness {...props} liveChartInvalidateKey={`tick ${i}`} />);
      await settle();
      await settle();
    }
    return view;
  }

  /** What a chart mounted now on the same store shows. */
  async function freshState(bridge: FakeBridge, props: HarnessProps) {
    cleanup();
    fakeCharts.length = 0;
    calendar = [];
    await renderChart(bridge, props);
    return shownState();
  }

  it.each<[string, HarnessProps, Stored[][]]>([
    [
      'points added to devices drawn',
      {},
      [[sample(A, '2025-03-03 08:00:00', 40), sample(B, '2025-03-03 11:00:00', 9)]],
    ],
    [
      'a device appearing',
      {},
      [
        [sample(C, '2025-03-03 09:15:00', 3)],
        [sample(C, '2025-03-03 09:16:00', 0), sample(A, '2025-03-03 09:16:00', 1)],
      ],
    ],
    [
      'a device filter in force',
      { applied: [B] },
      [
        [sample(A, '2025-03-03 12:00:00', 5), sample(B, '2025-03-03 12:00:00', 6)],
        [sample(A, '2025-03-03 12:01:00', 7)],
      ],
    ],
    [
      'several ticks on the latest day alone',
      { range: [2, 2] },
      [
        [sample(B, '2025-03-03 10:01:00', 2)],
        [sample(B, '2025-03-03 10:02:00', 90)],
        [sample(A, '2025-03-03 10:03:00', 0)],
        [sample(B, '2025-03-03 10:04:00', 4)],
      ],
    ],
    ['an empty tick', {}, [[]]],
    ['zero laps, shown later', {}, [[sample(A, '2025-03-03 13:00:00', 0), sample(B, '2025-03-03 13:00:00', 0)]]],
  ])(
    'a tick adds only what was stored since, and the chart shows what a full load shows: %s',
    async (_, props, ticks) => {
      const bridge = seededBridge();
      await tickThrough(bridge, props, ticks);
      const afterTicks = shownState();
      const reads = liveReads(bridge);
      // One full load, then each tick asks for what came after the last sample the chart holds.
      expect(reads.map((r) => r.afterId)).toEqual([null, ...ticks.map((_t, i) => 4 + ticks.slice(0, i).flat().length)]);
      expect(reads.every((r) => JSON.stringify(r.deviceIds) === JSON.stringify(props.applied ?? null))).toBe(true);
      expect(afterTicks).toEqual(await freshState(bridge, props));
    },
  );

  it('adds points to the chart drawn, and takes a new option only where the drawing changes', async () => {
    const bridge = seededBridge();
    const { rerender } = await renderChart(bridge);
    const chart = latestFakeChart()!;
    const tick = async (stored: Stored[], key: string) => {
      bridge.seedSamples(stored);
      rerender(<Harness liveChartInvalidateKey={key} />);
      await settle();
      await settle();
      return [chart.options.length, chart.appended.map((a) => [a.seriesIndex, Array.from(a.data)])];
    };
    // Each device's appended points go to its second series, after the devices' own.
    expect(await tick([sample(A, '2025-03-03 08:00:00', 40)], '1')).toEqual([1, [[2, [[8, 40]]]]]);
    // 200 laps need a higher y axis: a new option.
    expect(await tick([sample(B, '2025-03-03 10:15:00', 200)], '2')).toEqual([2, []]);
    expect((chart.option.yAxis as { max: number }).max).toBe(216);
    expect(await tick([sample(B, '2025-03-03 10:30:00', 10)], '3')).toEqual([2, [[3, [[10.5, 10]]]]]);
    // A new device: a new option with its series.
    expect(await tick([sample(C, '2025-03-03 10:45:00', 1)], '4')).toEqual([3, []]);
    expect(liveReads(bridge).map((r) => r.afterId)).toEqual([null, 4, 5, 6, 7]);
    expect(chart.disposed).toBe(false);
  });

  it.each<[string, Stored[], Record<string, string>?]>([
    ['a day rolling over', [sample(A, '2025-03-04 00:00:01', 2)]],
    ['a sample before the first stored day', [sample(B, '2025-02-28 23:00:00', 2)]],
    ['a sample older than its device’s last', [sample(A, '2025-03-02 12:00:00', 2)]],
    ['a new name in the store', [sample(B, '2025-03-03 12:00:00', 2)], { [B]: 'Wheel Two' }],
  ])('loads everything again after %s', async (_, stored, names) => {
    const bridge = seededBridge();
    await tickThrough(bridge, {}, [stored], names);
    expect(liveReads(bridge).map((r) => r.afterId)).toEqual([null, 4, null]);
    expect(shownState()).toEqual(await freshState(bridge, {}));
  });

  it('loads everything again when the reload key changes, as after a clear', async () => {
    const bridge = seededBridge();
    const { rerender } = await renderChart(bridge);
    bridge.samples = [];
    bridge.seedSamples([sample(B, '2025-03-05 07:00:00', 3)]);
    rerender(<Harness liveChartReloadKey="cleared" liveChartInvalidateKey="tick" />);
    await settle();
    await settle();
    expect(liveReads(bridge).map((r) => r.afterId)).toEqual([null, null]);
    expect(drawnSeries()).toEqual([['Wheel B', [[7, 3]]]]);
    expect(calendar.at(-1)).toEqual(['fit', new Date(2025, 2, 5), 0]);
  });

  it('lets a tick that comes during a load wait for it, then adds what came meanwhile', async () => {
    const bridge = seededBridge();
    const first = bridge.hold('get_live_chart_bytes');
    const { rerender } = renderWithProviders(<Harness />, { bridge });
    await first.called;
    bridge.seedSamples([sample(A, '2025-03-03 14:00:00', 8)]);
    rerender(<Harness liveChartInvalidateKey="tick 1" />);
    rerender(<Harness liveChartInvalidateKey="tick 2" />);
    await settle();
    expect(liveReads(bridge)).toHaveLength(1);
    first.resolve(chartBytes(bridge.replyBytes, { lastId: 4, firstDateKey: '2025-03-01', series: [] }));
    await settle();
    await settle();
    expect(liveReads(bridge).map((r) => r.afterId)).toEqual([null, 4]);
    expect(drawnSeries()).toEqual([['Wheel A', [[14, 8]]]]);
  });
});

describe('the chart instance', () => {
  it('snaps a zoom drag to whole hours once, after the event', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await renderChart(seededBridge());
    const chart = latestFakeChart()!;
    chart.dragZoom(3.4, 7.6);
    expect(chart.actions).toEqual([]);
    await act(async () => vi.runAllTimers());
    expect(chart.actions).toEqual([{ type: 'dataZoom', startValue: 3, endValue: 8 }]);
    expect(chart.zoom).toEqual({ start: 3, end: 8 });
    expect(screen.getByRole('figure').dataset.zoomWindow).toBe('3-8');
    chart.dragZoom(24, 24);
    await act(async () => vi.runAllTimers());
    expect(chart.actions.at(-1)).toEqual({ type: 'dataZoom', startValue: 23, endValue: 24 });
    expect(chart.actions).toHaveLength(2);
  });

  it('hides a device through the legend, leaves it out of the statistics, and keeps it hidden across ticks and reloads', async () => {
    const bridge = seededBridge();
    const { user, rerender } = await renderChart(bridge);
    const chart = latestFakeChart()!;
    const button = screen.getByRole('button', { name: 'Wheel B' });
    expect(button.getAttribute('aria-pressed')).toBe('true');
    await user.click(button);
    expect(chart.actions).toEqual([{ type: 'legendToggleSelect', name: 'Wheel B' }]);
    expect(button.getAttribute('aria-pressed')).toBe('false');
    expect(stat('countLabel')).toBe('2');

    // A tick only adds points: the legend keeps its state in the chart.
    bridge.seedSamples([{ deviceId: B, incremental: 9, recordedAt: '2025-03-03 11:00:00' }]);
    rerender(<Harness liveChartInvalidateKey="tick" />);
    await settle();
    expect(chart.options).toHaveLength(1);
    expect(chart.appended).toHaveLength(1);
    expect(chart.actions).toHaveLength(1);
    expect(stat('countLabel')).toBe('2');

    // A reload takes a new option, which selects every device again: the hidden one is hidden again.
    const resizes = chart.resizes;
    rerender(<Harness liveChartInvalidateKey="tick" liveChartReloadKey="renamed" />);
    await settle();
    await settle();
    expect(chart.options).toHaveLength(2);
    // A new option at the same size is drawn once, not again through a resize.
    expect(chart.resizes).toBe(resizes);
    expect(chart.actions.at(-1)).toEqual({ type: 'legendUnSelect', name: 'Wheel B' });
    expect(stat('countLabel')).toBe('2');
  });

  it('disposes the instance when unmounted', async () => {
    const { unmount } = await renderChart(seededBridge());
    const chart = latestFakeChart()!;
    unmount();
    expect(chart.disposed).toBe(true);
  });
});

describe('saving the image', () => {
  it('saves a PNG of twice the pixels through the native dialog; a cancel shows nothing', async () => {
    const bridge = seededBridge();
    const { user } = await renderChart(bridge);
    const chart = latestFakeChart()!;
    await user.click(screen.getByRole('button', { name: 'Save the scatter chart as a PNG file' }));
    expect(chart.dataUrlRequests).toEqual([{ type: 'png', pixelRatio: 2, backgroundColor: '#ffffff' }]);
    const [{ args, path }] = bridge.savedFiles;
    expect(args).toEqual({
      pngBase64: 'iVBORw0KGgo=',
      defaultFileName: expect.stringMatching(/^hourly-laps-scatter_\d{4}-\d\d-\d\d_\d{6}\.png$/),
    });
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toBe(`Exported successfully.\n${path}OK`);
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));

    bridge.saveDialogAnswer = null;
    await user.click(screen.getByRole('button', { name: 'Save the scatter chart as a PNG file' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('save_chart_png_save_as')).toHaveLength(2);
  });

  it.each([
    [
      'an image that is no PNG',
      (b: FakeBridge) => {
        latestFakeChart()!.dataUrl = 'data:image/jpeg;base64,AAAA';
        return b;
      },
      'Could not save chart image: Could not read chart bitmap.',
    ],
    [
      'a failed native save',
      (b: FakeBridge) => b.failNext('save_chart_png_save_as', 'Permission denied (os error 13)'),
      'Could not save chart image: Permission denied (os error 13)',
    ],
  ])('reports %s', async (_, arrange, message) => {
    const bridge = seededBridge();
    const { user } = await renderChart(bridge);
    arrange(bridge);
    await user.click(screen.getByRole('button', { name: 'Save the scatter chart as a PNG file' }));
    expect((await screen.findByRole('dialog')).textContent).toBe(`${message}OK`);
  });

  it('downloads the image through the web view outside the application window', async () => {
    const clicked: HTMLAnchorElement[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    const { user } = await renderChart(seededBridge());
    delete window.__tallymere;
    await user.click(screen.getByRole('button', { name: 'Save the scatter chart as a PNG file' }));
    await waitFor(() => expect(clicked).toHaveLength(1));
    expect([clicked[0].href, clicked[0].rel, clicked[0].isConnected]).toEqual([
      'data:image/png;base64,iVBORw0KGgo=',
      'noopener',
      false,
    ]);
    expect(clicked[0].download).toMatch(/^hourly-laps-scatter_.*\.png$/);
  });
});
