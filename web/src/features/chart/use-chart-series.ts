// The values derived from the loaded series: the part in the chosen days, the y axis, the legend
// with the names the user hid, and the statistics of what shows.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { pointCount, seriesInRange, seriesStatistics, yAxisMax, type MappedSeries } from './chart-data';
import { SELECTION_SEPARATOR } from './use-chart-columns';

export function useChartSeries(series: MappedSeries[] | null, rangeDayIdxFrom: number, rangeDayIdxTo: number) {
  const [hiddenNames, setHiddenNames] = useState<ReadonlySet<string>>(() => new Set());

  const inRange = useMemo(
    () => (series ? seriesInRange(series, rangeDayIdxFrom, rangeDayIdxTo) : []),
    [series, rangeDayIdxFrom, rangeDayIdxTo],
  );
  const count = useMemo(() => pointCount(inRange), [inRange]);
  const yMax = useMemo(() => yAxisMax(inRange), [inRange]);
  const drawn = useMemo(() => inRange.filter((s) => s.end > s.start), [inRange]);

  // The legend changes with the drawn devices and their names, not with their points.
  const legendKey = drawn.map((s) => `${s.deviceId}${SELECTION_SEPARATOR}${s.name}`).join(SELECTION_SEPARATOR);
  const drawnNamesKey = drawn.map((s) => s.name).join(SELECTION_SEPARATOR);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const legend = useMemo(() => drawn.map(({ deviceId, name, color }) => ({ deviceId, name, color })), [legendKey]);
  useEffect(() => {
    const names = new Set(drawnNamesKey === '' ? [] : drawnNamesKey.split(SELECTION_SEPARATOR));
    setHiddenNames((prev) => {
      const kept = [...prev].filter((n) => names.has(n));
      return kept.length === prev.size ? prev : new Set(kept);
    });
  }, [drawnNamesKey]);

  const stats = useMemo(() => seriesStatistics(drawn.filter((s) => !hiddenNames.has(s.name))), [drawn, hiddenNames]);

  const toggleHidden = useCallback((name: string) => {
    setHiddenNames((prev) => {
      const next = new Set(prev);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });
  }, []);

  return { count, yMax, drawn, legend, hiddenNames, toggleHidden, stats };
}
