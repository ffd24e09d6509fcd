// Placeholder until the devices table lands: a plain list of the rows it is given. The props are
// the ones the page shell passes.
import type { ComponentType } from 'react';
import type { DeviceRow } from '../../native/records';

/** The scan log window, handed in by the page shell (features do not import each other). */
export interface ScanLogWindowProps {
  open: boolean;
  onClose: () => void;
  scanActive: boolean;
}

export interface DeviceTableProps {
  rows: DeviceRow[];
  scanActive?: boolean;
  embedded?: boolean;
  demoPresentationMode?: boolean;
  onCollectChange?: (id: string, value: boolean) => void;
  onRemoveDevice?: (id: string) => Promise<void>;
  ScanLogWindow?: ComponentType<ScanLogWindowProps>;
}

export function DeviceTable({ rows }: DeviceTableProps) {
  return (
    <div data-testid="devices-placeholder" className="p-5 text-sm text-slate-600">
      <ul>
        {rows.map((r) => (
          <li key={r.id} className="tabular-nums">
            {r.name} ({r.id}) · {r.todayCount} · Δ{r.incremental} · {r.rssi ?? '—'}
          </li>
        ))}
      </ul>
    </div>
  );
}
