export interface ProgressBarProps {
  /** No known size: a sliding fill, and no current value is reported. */
  indeterminate?: boolean;
  /** 0 to 100; clamped. */
  pct?: number;
  label: string;
  /** The modal form draws a thicker track. */
  modal?: boolean;
}

export function clampPercent(pct: number | undefined): number {
  if (pct === undefined || !Number.isFinite(pct)) return 0;
  return Math.min(100, Math.max(0, pct));
}

export function ProgressBar({ indeterminate = false, pct, label, modal = false }: ProgressBarProps) {
  const value = clampPercent(pct);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : value}
      className={`relative w-full overflow-hidden rounded-full bg-slate-200 ${modal ? 'h-1.5' : 'h-1'}`}
    >
      {indeterminate ? (
        <div className="update-download-bar-indeterminate absolute inset-y-0 left-0 w-1/3 rounded-full bg-brand" />
      ) : (
        <div
          className="h-full rounded-full bg-brand transition-[width] duration-150 ease-out"
          style={{ width: `${value}%` }}
        />
      )}
    </div>
  );
}
