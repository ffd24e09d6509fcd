import type { ReactNode } from 'react';
import { DIALOG_PRIMARY_BUTTON, DIALOG_SECONDARY_BUTTON } from '../../ui/button-styles';
import { ModalFrame } from '../../ui/ModalFrame';

export interface FilterDialogProps {
  titleId: string;
  title: string;
  /** Closes without applying: a click on the backdrop. */
  onDismiss: () => void;
  /** Closes without applying on Escape; a dialog without it leaves the key alone. */
  onEscape?: () => void;
  /** Tailwind sizing of the panel. */
  panelClassName: string;
  children: ReactNode;
  footer: ReactNode;
}

/** A modal panel centred over a dimmed backdrop; a click outside the panel dismisses it. */
export function FilterDialog({
  titleId,
  title,
  onDismiss,
  onEscape,
  panelClassName,
  children,
  footer,
}: FilterDialogProps) {
  return (
    <ModalFrame
      layer="filterDialog"
      labelledBy={titleId}
      onDismiss={onDismiss}
      onEscape={onEscape}
      backdropTestId="filter-dialog-backdrop"
      backdropClassName="fixed inset-0 flex items-center justify-center bg-slate-900/40 p-4"
      boxClassName={`flex flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-xl ${panelClassName}`}
    >
      <h2 id={titleId} className="shrink-0 px-5 pt-4 pb-2 text-[15px] font-semibold text-slate-900">
        {title}
      </h2>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 pb-3">{children}</div>
      <div className="flex shrink-0 justify-end gap-2 border-t border-slate-100 bg-slate-50 px-4 py-3">{footer}</div>
    </ModalFrame>
  );
}

export const secondaryButton = `${DIALOG_SECONDARY_BUTTON} disabled:cursor-not-allowed disabled:opacity-50`;

export const primaryButton = `${DIALOG_PRIMARY_BUTTON} disabled:cursor-not-allowed disabled:bg-slate-300`;
