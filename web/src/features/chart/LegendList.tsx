export interface LegendEntry {
  deviceId: string;
  name: string;
  color: string;
}

export interface LegendListProps {
  series: readonly LegendEntry[];
  hiddenNames: ReadonlySet<string>;
  onToggle: (name: string) => void;
  label: string;
}

/** One button per drawn series; pressed while its points are shown. */
export function LegendList({ series, hiddenNames, onToggle, label }: LegendListProps) {
  return (
    <div
      role="group"
      aria-label={label}
      className="grid max-h-[146px] grid-cols-[repeat(auto-fill,minmax(10rem,1fr))] gap-1.5 overflow-y-auto"
    >
      {series.map((s) => {
        const hidden = hiddenNames.has(s.name);
        return (
          <button
            key={s.deviceId}
            type="button"
            aria-pressed={!hidden}
            title={s.name}
            onClick={() => onToggle(s.name)}
            className={`flex min-w-0 items-center gap-2 rounded-md border px-2.5 py-1.5 text-left text-[12px] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand ${
              hidden
                ? 'border-slate-200 bg-white text-slate-400 line-through opacity-60'
                : 'border-slate-200 bg-white text-slate-700 hover:bg-slate-50'
            }`}
          >
            <span aria-hidden="true" className="size-2.5 shrink-0 rounded-full" style={{ backgroundColor: s.color }} />
            <span className="min-w-0 truncate">{s.name}</span>
          </button>
        );
      })}
    </div>
  );
}
