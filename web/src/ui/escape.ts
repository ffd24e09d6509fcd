import { useEffect, useRef } from 'react';

/**
 * Calls `onEscape` when Escape is pressed anywhere in the window while `active` is true: the
 * handling that windows of the page (Settings, the scan log) use to close themselves.
 *
 * It listens in the bubble phase on the window, so it never sees an Escape that answered a queued
 * dialog (the dialog provider takes the key in the capture phase and stops it), nor one that an
 * element inside the window stopped or marked handled (such as a folding drop-down list).
 */
export function useEscapeKey(onEscape: () => void, active = true): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;

  useEffect(() => {
    if (!active) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      handler.current();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [active]);
}
