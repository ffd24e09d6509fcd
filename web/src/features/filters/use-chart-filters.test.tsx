import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { FakeBridge } from '../../testing/fake-bridge';
import { todayStart } from './day-index';
import { useChartFilters, type ChartFiltersOptions } from './use-chart-filters';

const A = 'aa:00:00:00:00:01';
const B = 'aa:00:00:00:00:02';
const C = 'aa:00:00:00:00:03';

function seeded(ids: string[]): FakeBridge {
  return new FakeBridge()
    .install()
    .seedSamples(ids.map((deviceId) => ({ deviceId, recordedAt: '2025-03-01 10:00:00' })));
}

function renderFilters(initial: ChartFiltersOptions) {
  return renderHook((props: ChartFiltersOptions) => useChartFilters(props), { initialProps: initial });
}

const flush = () => act(async () => {});
const dayKey = (d: Date) => d.toDateString();

describe('useChartFilters', () => {
  it('loads the catalogue of the current store; a failure leaves it empty', async () => {
    const fake = seeded([B, A]);
    fake.demoProfiles.set('demo-device-01', 'Demo 1');
    fake.demoSamples.push({ ...fake.samples[0], deviceId: 'demo-device-01', seq: 99 });

    const { result, rerender } = renderFilters({ demoPresentationMode: false, liveCatalogKey: '' });
    await flush();
    expect(result.current.deviceCatalog.map((d) => d.deviceId)).toEqual([A, B]);

    rerender({ demoPresentationMode: true, liveCatalogKey: '' });
    await flush();
    expect(result.current.deviceCatalog).toEqual([{ deviceId: 'demo-device-01', name: 'Demo 1' }]);

    fake.failNext('list_sample_devices', 'database is locked');
    rerender({ demoPresentationMode: false, liveCatalogKey: 'k2' });
    await flush();
    expect(result.current.deviceCatalog).toEqual([]);
    expect(result.current.appliedDeviceIds).toBeNull();
  });

  it('drops a catalogue reply that a newer request overtook', async () => {
    const fake = seeded([A]);
    const first = fake.hold('list_sample_devices');
    const { result, rerender } = renderFilters({ demoPresentationMode: false, liveCatalogKey: 'k1' });
    await first.called;
    rerender({ demoPresentationMode: false, liveCatalogKey: 'k2' });
    await flush();
    expect(result.current.deviceCatalog.map((d) => d.deviceId)).toEqual([A]);
    first.resolve([{ deviceId: 'stale', name: 'stale' }]);
    await flush();
    expect(result.current.deviceCatalog.map((d) => d.deviceId)).toEqual([A]);
  });

  it('keeps the chosen devices and days across catalogue reloads', async () => {
    const fake = seeded([A, B, C]);
    const { result, rerender } = renderFilters({ demoPresentationMode: false, liveCatalogKey: 'k1' });
    await flush();
    const anchor = new Date(2025, 2, 1, 9, 30).getTime();
    act(() => result.current.applyChartMetaFromSeries(anchor, 4));
    act(() => {
      result.current.setAppliedDeviceIds([C, A]);
      result.current.setRangeDayIdxFrom(1);
      result.current.setRangeDayIdxTo(2);
    });
    expect(result.current.appliedDeviceIds).toEqual([A, C]);

    // A tick: the catalogue reloads and the chart refits the calendar with one more day.
    fake.seedSamples([{ deviceId: 'aa:00:00:00:00:04', recordedAt: '2025-03-06 10:00:00' }]);
    rerender({ demoPresentationMode: false, liveCatalogKey: 'k2' });
    await flush();
    act(() => result.current.applyChartMetaFromSeries(anchor, 5));
    expect(result.current.deviceCatalog).toHaveLength(4);
    expect(result.current.appliedDeviceIds).toEqual([A, C]);
    expect([result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo, result.current.daySpan]).toEqual([1, 2, 6]);

    // The store's day 0 moved a day later (older samples gone): the same days, re-indexed.
    act(() => result.current.applyChartMetaFromSeries(new Date(2025, 2, 2).getTime(), 4));
    expect([result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo]).toEqual([0, 1]);
    expect(result.current.exportSelection).toEqual({
      kind: 'range',
      from: new Date(2025, 2, 2),
      to: new Date(2025, 2, 3),
    });

    // Only what no longer fits is reset: a device gone from the store, days before the new day 0.
    fake.samples = fake.samples.filter((s) => s.deviceId !== A);
    rerender({ demoPresentationMode: false, liveCatalogKey: 'k3' });
    await flush();
    expect(result.current.appliedDeviceIds).toEqual([C]);
    act(() => result.current.applyChartMetaFromSeries(new Date(2025, 2, 3).getTime(), 3));
    expect([result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo]).toEqual([3, 3]);

    fake.samples = fake.samples.filter((s) => s.deviceId !== C);
    rerender({ demoPresentationMode: false, liveCatalogKey: 'k4' });
    await flush();
    expect(result.current.appliedDeviceIds).toBeNull();
  });

  it('follows the latest day while the user has not picked one, and resets on a change of store', async () => {
    seeded([A, B]);
    const { result, rerender } = renderFilters({ demoPresentationMode: false, liveCatalogKey: '' });
    await flush();
    const anchor = new Date(2025, 2, 1, 23, 59).getTime();
    act(() => result.current.applyChartMetaFromSeries(anchor, 4));
    expect([result.current.daySpan, result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo]).toEqual([5, 4, 4]);
    expect(result.current.exportSelection).toEqual({ kind: 'single', date: new Date(2025, 2, 5) });
    expect(result.current.demoDateBounds).toEqual({ start: new Date(2025, 2, 1), end: new Date(2025, 2, 5) });
    act(() => result.current.applyChartMetaFromSeries(anchor, 6));
    expect([result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo]).toEqual([6, 6]);

    act(() => {
      result.current.setAppliedDeviceIds([B]);
      result.current.setRangeDayIdxFrom(1);
      result.current.setRangeDayIdxTo(1);
    });
    act(() => result.current.resetCalendarRange());
    expect([result.current.rangeDayIdxFrom, result.current.rangeDayIdxTo]).toEqual([6, 6]);

    rerender({ demoPresentationMode: true, liveCatalogKey: '' });
    await flush();
    expect(result.current.appliedDeviceIds).toBeNull();
    expect(result.current.deviceCatalog).toEqual([]);

    act(() => result.current.resetCalendarToEmpty());
    expect(result.current.daySpan).toBe(1);
    const selection = result.current.exportSelection;
    expect(selection.kind === 'single' && dayKey(selection.date)).toBe(dayKey(todayStart()));
  });

  it('stores a full device selection as null and any other sorted by code units', async () => {
    seeded([A]);
    const { result } = renderFilters({ demoPresentationMode: false, liveCatalogKey: '' });
    await flush();
    act(() => result.current.setAppliedDeviceIds(['b', 'B', 'a']));
    expect(result.current.appliedDeviceIds).toEqual(['B', 'a', 'b']);
    act(() => result.current.setAppliedDeviceIds([]));
    expect(result.current.appliedDeviceIds).toBeNull();
  });
});
