import { useI18n, type TextKey } from '../../i18n';
import type { LapStatistics } from './chart-data';

const twoDecimals = (v: number) => v.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const whole = (v: number) => String(Math.round(v));

interface Cell {
  label: TextKey;
  unit: TextKey;
  value: string;
}

/** Average, maximum, minimum, standard deviation and count of the visible series' added laps. */
export function StatsBar({ stats, loading }: { stats: LapStatistics; loading: boolean }) {
  const { t } = useI18n();
  const shown = (v: number | null, fmt: (v: number) => string) => (loading || v === null ? '—' : fmt(v));
  const cells: Cell[] = [
    { label: 'chart.stats.avgLabel', unit: 'chart.stats.unitLapsPerHour', value: shown(stats.avg, twoDecimals) },
    { label: 'chart.stats.maxLabel', unit: 'chart.stats.unitLapsPerHour', value: shown(stats.max, whole) },
    { label: 'chart.stats.minLabel', unit: 'chart.stats.unitLapsPerHour', value: shown(stats.min, whole) },
    { label: 'chart.stats.stdLabel', unit: 'chart.stats.unitLapsPerHour', value: shown(stats.std, twoDecimals) },
    {
      label: 'chart.stats.countLabel',
      unit: 'chart.stats.unitPointsPerHour',
      value: loading ? '—' : String(stats.count),
    },
  ];
  return (
    <div
      role="region"
      aria-label={t('chart.statsBarAria')}
      className="grid grid-cols-5 divide-x divide-slate-200 rounded-lg border border-slate-200 bg-slate-50/60"
    >
      {cells.map((cell) => (
        <div key={cell.label} className="flex min-w-0 flex-col gap-0.5 px-4 py-2.5">
          <span className="truncate text-[12px] text-slate-500">{t(cell.label)}</span>
          <span className="flex items-baseline gap-1.5">
            <span data-stat={cell.label} className="text-[18px] font-semibold text-slate-900 tabular-nums">
              {cell.value}
            </span>
            <span className="truncate text-[11px] text-slate-400">{t(cell.unit)}</span>
          </span>
        </div>
      ))}
    </div>
  );
}
