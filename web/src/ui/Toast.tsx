import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { LAYERS } from './layers';

export interface ToastProps {
  open: boolean;
  message: string;
  variant?: 'loading' | 'success';
  /** With `onClose`: closes the toast this long after it opened. */
  autoHideMs?: number;
  onClose?: () => void;
}

export function Toast({ open, message, variant = 'loading', autoHideMs, onClose }: ToastProps) {
  const close = useRef(onClose);
  close.current = onClose;
  const hasClose = onClose !== undefined;

  // Counted from the opening only: redraws while open do not restart it.
  useEffect(() => {
    if (!open || autoHideMs === undefined || !hasClose) return;
    const timer = window.setTimeout(() => close.current?.(), autoHideMs);
    return () => window.clearTimeout(timer);
  }, [open, autoHideMs, hasClose]);

  if (!open || typeof document === 'undefined') return null;
  return createPortal(
    <div
      className="pointer-events-none fixed inset-x-0 top-5 flex justify-center"
      style={{ zIndex: LAYERS.toast }}
      role="status"
      aria-live="polite"
    >
      <div className="flex min-w-40 flex-col items-center gap-2 rounded-xl bg-slate-900 px-5 py-3 text-sm text-white shadow-lg">
        {variant === 'loading' ? (
          <span
            aria-hidden="true"
            className="size-5 animate-spin rounded-full border-2 border-white/30 border-t-white"
          />
        ) : (
          <svg aria-hidden="true" viewBox="0 0 20 20" className="size-5 text-emerald-400" fill="none">
            <path
              d="M4 10.5l4 4 8-9"
              stroke="currentColor"
              strokeWidth="2"
              strokeLinecap="round"
              strokeLinejoin="round"
            />
          </svg>
        )}
        <span className="whitespace-pre-wrap">{message}</span>
      </div>
    </div>,
    document.body,
  );
}
