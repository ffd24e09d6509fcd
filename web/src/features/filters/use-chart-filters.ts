// The filters that the Chart and Export tabs share: the device selection and a range of whole local
// days. The page shell creates them once and hands the same object to both tabs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { addDays, startOfDay } from 'date-fns';
import { demoListSampleDevices, listSampleDevices } from '../../native/commands';
import type { SampleDevice } from '../../native/records';
import { buildExportSelection, dayIndexOf, dayOf, isValidDate, todayStart, type ExportSelection } from './day-index';

export interface ChartFiltersOptions {
  demoPresentationMode: boolean;
  /**
   * Changes whenever the stored devices or their names may have changed (devices coming or going,
   * a clear, a new name); not at every sampling tick, which only adds samples of known devices.
   */
  liveCatalogKey: string;
}

export interface ChartFilters {
  deviceCatalog: SampleDevice[];
  /** null: every device; otherwise a non-empty list sorted by code units. */
  appliedDeviceIds: string[] | null;
  setAppliedDeviceIds: (ids: string[] | null) => void;
  /** Day index 0, a local midnight. */
  seriesAnchorDate: Date;
  daySpan: number;
  rangeDayIdxFrom: number;
  setRangeDayIdxFrom: (index: number) => void;
  rangeDayIdxTo: number;
  setRangeDayIdxTo: (index: number) => void;
  exportSelection: ExportSelection;
  /** First and last selectable day. */
  demoDateBounds: { start: Date; end: Date };
  /** Range := the latest day. */
  resetCalendarRange: () => void;
  /** Anchor today, one day. */
  resetCalendarToEmpty: () => void;
  /**
   * Fits the calendar to loaded series: day 0 is the local day holding `dayZeroMs`, and
   * `maxDayIndex` the last day. A range the user chose stays while both its days still fit.
   */
  applyChartMetaFromSeries: (dayZeroMs: number, maxDayIndex: number) => void;
}

interface CalendarState {
  anchor: Date;
  span: number;
  from: number;
  to: number;
  /** The range was picked by the user (not the latest day that every load falls back to). */
  chosen: boolean;
}

function emptyCalendar(): CalendarState {
  return { anchor: todayStart(), span: 1, from: 0, to: 0, chosen: false };
}

function sortIds(ids: readonly string[]): string[] {
  // Code-unit order, as the store compares ids.
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

function sameIds(a: readonly string[] | null, b: readonly string[] | null): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every((v, i) => v === b[i]);
}

/** The chosen ids that the new catalogue still holds; none left means every device. */
export function keepChosenDevices(chosen: string[] | null, catalog: readonly SampleDevice[]): string[] | null {
  if (!chosen) return null;
  const known = new Set(catalog.map((d) => d.deviceId));
  const kept = chosen.filter((id) => known.has(id));
  if (kept.length === 0) return null;
  return kept.length === chosen.length ? chosen : kept;
}

/** The calendar after a load: the chosen range re-indexed onto the new anchor while it fits, else the latest day. */
export function fitCalendar(prev: CalendarState, dayZeroMs: number, maxDayIndex: number): CalendarState {
  let anchor = startOfDay(Number.isFinite(dayZeroMs) ? new Date(dayZeroMs) : new Date());
  if (!isValidDate(anchor)) anchor = todayStart();
  const span = Number.isFinite(maxDayIndex) ? Math.max(Math.trunc(maxDayIndex) + 1, 1) : 1;
  const last = span - 1;
  if (prev.chosen) {
    const from = dayIndexOf(anchor, dayOf(prev.anchor, prev.from));
    const to = dayIndexOf(anchor, dayOf(prev.anchor, prev.to));
    if ([from, to].every((i) => Number.isFinite(i) && i >= 0 && i <= last)) {
      return { anchor, span, from, to, chosen: true };
    }
  }
  return { anchor, span, from: last, to: last, chosen: false };
}

export function useChartFilters({ demoPresentationMode, liveCatalogKey }: ChartFiltersOptions): ChartFilters {
  const [deviceCatalog, setDeviceCatalog] = useState<SampleDevice[]>([]);
  const [appliedDeviceIds, setApplied] = useState<string[] | null>(null);
  const [calendar, setCalendar] = useState<CalendarState>(emptyCalendar);

  const requestSeq = useRef(0);
  const loadedMode = useRef<boolean | null>(null);

  useEffect(() => {
    const request = ++requestSeq.current;
    if (loadedMode.current !== demoPresentationMode) {
      // Another store: its devices and days have nothing to do with the choice made on this one.
      if (loadedMode.current !== null) {
        setDeviceCatalog([]);
        setApplied(null);
        setCalendar((c) => ({ ...c, chosen: false }));
      }
      loadedMode.current = demoPresentationMode;
    }
    const load = demoPresentationMode ? demoListSampleDevices : listSampleDevices;
    load().then(
      (reply) => {
        if (request !== requestSeq.current) return;
        const catalog = Array.isArray(reply) ? reply : [];
        setDeviceCatalog(catalog);
        setApplied((prev) => keepChosenDevices(prev, catalog));
      },
      () => {
        if (request !== requestSeq.current) return;
        setDeviceCatalog([]);
        setApplied(null);
      },
    );
  }, [demoPresentationMode, liveCatalogKey]);

  const setAppliedDeviceIds = useCallback((ids: string[] | null) => {
    const next = ids && ids.length > 0 ? sortIds(ids) : null;
    setApplied((prev) => (sameIds(prev, next) ? prev : next));
  }, []);

  const setRangeDayIdxFrom = useCallback((index: number) => {
    setCalendar((c) => ({ ...c, from: index, chosen: true }));
  }, []);
  const setRangeDayIdxTo = useCallback((index: number) => {
    setCalendar((c) => ({ ...c, to: index, chosen: true }));
  }, []);

  const resetCalendarRange = useCallback(() => {
    setCalendar((c) => {
      const last = Math.max(0, c.span - 1);
      return { ...c, from: last, to: last, chosen: false };
    });
  }, []);

  const resetCalendarToEmpty = useCallback(() => setCalendar(emptyCalendar()), []);

  const applyChartMetaFromSeries = useCallback((dayZeroMs: number, maxDayIndex: number) => {
    setCalendar((c) => {
      const next = fitCalendar(c, dayZeroMs, maxDayIndex);
      const same =
        next.anchor.getTime() === c.anchor.getTime() &&
        next.span === c.span &&
        next.from === c.from &&
        next.to === c.to &&
        next.chosen === c.chosen;
      return same ? c : next;
    });
  }, []);

  const { anchor, span, from, to } = calendar;
  const exportSelection = useMemo(() => buildExportSelection(anchor, span, from, to), [anchor, span, from, to]);
  const demoDateBounds = useMemo(
    () => ({ start: anchor, end: startOfDay(addDays(anchor, Math.max(0, span - 1))) }),
    [anchor, span],
  );

  return useMemo<ChartFilters>(
    () => ({
      deviceCatalog,
      appliedDeviceIds,
      setAppliedDeviceIds,
      seriesAnchorDate: anchor,
      daySpan: span,
      rangeDayIdxFrom: from,
      setRangeDayIdxFrom,
      rangeDayIdxTo: to,
      setRangeDayIdxTo,
      exportSelection,
      demoDateBounds,
      resetCalendarRange,
      resetCalendarToEmpty,
      applyChartMetaFromSeries,
    }),
    [
      deviceCatalog,
      appliedDeviceIds,
      setAppliedDeviceIds,
      anchor,
      span,
      from,
      to,
      setRangeDayIdxFrom,
      setRangeDayIdxTo,
      exportSelection,
      demoDateBounds,
      resetCalendarRange,
      resetCalendarToEmpty,
      applyChartMetaFromSeries,
    ],
  );
}
