import {
  useEffect,
  useLayoutEffect,
  useRef,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
  type Ref,
} from 'react';
import { createPortal } from 'react-dom';
import { useEscapeKey } from './escape';
import { LAYERS, type LayerName } from './layers';

export interface ModalFrameProps {
  /** The stacking level of the backdrop. */
  layer: LayerName;
  /** The id of the element that names the dialog; a box without a title has none. */
  labelledBy?: string;
  /**
   * Called for a click whose press and release both fell on the backdrop itself; a drag that starts
   * in the box (selecting text, say) and ends over the backdrop is no such click. Without it the
   * backdrop answers nothing.
   */
  onDismiss?: () => void;
  /** Called on Escape while this frame is the topmost one. */
  onEscape?: () => void;
  /**
   * Escape is taken in the window's capture phase and stopped there, before any other key handler
   * of the page (the queued dialogs do this); otherwise it comes last, after inner lists had their turn.
   */
  escapeFirst?: boolean;
  /** The box takes the focus when it opens (default), or the caller places it. */
  focusOnOpen?: 'box' | 'none';
  /** Keys pressed inside the box do not reach the page's own key handlers. */
  keepKeysInside?: boolean;
  busy?: boolean;
  backdropClassName: string;
  backdropTestId?: string;
  boxClassName: string;
  boxStyle?: CSSProperties;
  backdropRef?: Ref<HTMLDivElement>;
  boxRef?: Ref<HTMLDivElement>;
  children: ReactNode;
}

interface OpenFrame {
  seq: number;
  z: number;
}

// The frames open now. The topmost (highest layer, then the latest opened) holds Tab and Escape.
const openFrames: OpenFrame[] = [];
let nextSeq = 1;

function topFrame(): OpenFrame | undefined {
  let top: OpenFrame | undefined;
  for (const f of openFrames) if (!top || f.z > top.z || (f.z === top.z && f.seq > top.seq)) top = f;
  return top;
}

const TABBABLE = 'a[href], button, input, select, textarea, iframe, summary, [contenteditable], [tabindex]';

/** The elements inside `box` that Tab stops at, in document order. */
export function tabStopsIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(TABBABLE)).filter((el) => {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled) return false;
    if (el instanceof HTMLInputElement && el.type === 'hidden') return false;
    if (el.closest('[hidden], [inert]')) return false;
    // A layout engine answers this; jsdom has no layout and no such method.
    const check = (el as { checkVisibility?: (options?: object) => boolean }).checkVisibility;
    return typeof check !== 'function' || check.call(el, { visibilityProperty: true });
  });
}

/** Where Tab (or Shift+Tab) moves from `from`: the next stop inside `box`, wrapping at its ends. */
export function nextStop(box: HTMLElement, from: Element | null, backwards: boolean): HTMLElement {
  const stops = tabStopsIn(box);
  if (stops.length === 0) return box;
  if (!from || from === box || !box.contains(from)) return backwards ? stops[stops.length - 1] : stops[0];
  if (backwards) {
    for (let i = stops.length - 1; i >= 0; i--) {
      if (stops[i].compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING) return stops[i];
    }
    return stops[stops.length - 1];
  }
  for (const el of stops) if (el.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_PRECEDING) return el;
  return stops[0];
}

function assignRef<T>(ref: Ref<T> | undefined, value: T | null) {
  if (typeof ref === 'function') ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

/**
 * The frame of every modal window of the page: a backdrop over the whole window, attached to the
 * document body, with the box (role dialog, modal, named by its title) on it. While it is the
 * topmost frame, Tab and Shift+Tab stay inside the box and Escape reaches `onEscape`; when it
 * closes, the focus goes back to the control that had it when the frame opened, unless the user
 * put it somewhere else meanwhile.
 */
export function ModalFrame(props: ModalFrameProps) {
  if (typeof document === 'undefined') return null;
  return createPortal(<Frame {...props} />, document.body);
}

function Frame({
  layer,
  labelledBy,
  onDismiss,
  onEscape,
  escapeFirst = false,
  focusOnOpen = 'box',
  keepKeysInside = false,
  busy,
  backdropClassName,
  backdropTestId,
  boxClassName,
  boxStyle,
  backdropRef,
  boxRef,
  children,
}: ModalFrameProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const self = useRef<OpenFrame | null>(null);
  self.current ??= { seq: nextSeq++, z: LAYERS[layer] };
  const isTop = () => topFrame() === self.current;

  // The control that had the focus when the frame opened (strict mode's second mount keeps it).
  const opener = useRef<HTMLElement | null | undefined>(undefined);

  // Before the first paint: register, remember the opener, take the focus.
  useLayoutEffect(() => {
    const frame = self.current!;
    openFrames.push(frame);
    if (opener.current === undefined) {
      const active = document.activeElement;
      opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
    }
    const own = box.current;
    // A frame opened inside another in the same turn runs this first and keeps the focus.
    if (focusOnOpen === 'box' && topFrame() === frame) own?.focus({ preventScroll: true });
    return () => {
      openFrames.splice(openFrames.indexOf(frame), 1);
      // After the frame has left the document: focus that was inside it, or lost with it, goes back.
      queueMicrotask(() => {
        if (openFrames.includes(frame)) return;
        const back = opener.current;
        const now = document.activeElement;
        const lost = now === null || now === document.body || !!own?.contains(now);
        if (lost && back?.isConnected && !back.closest('[inert]')) back.focus({ preventScroll: true });
      });
    };
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      // WebKitGTK names Shift+Tab (GTK's ISO_Left_Tab) "Unidentified"; its key code is Tab's.
      const tab = event.key === 'Tab' || event.keyCode === 9;
      if (!tab || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
      const own = box.current;
      if (!own || !isTop()) return;
      event.preventDefault();
      nextStop(own, document.activeElement, event.shiftKey).focus();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, []);

  const escape = useRef(onEscape);
  escape.current = onEscape;
  const handlesEscape = onEscape !== undefined;
  useEscapeKey(() => {
    if (isTop()) escape.current?.();
  }, handlesEscape && !escapeFirst);
  useEffect(() => {
    if (!handlesEscape || !escapeFirst) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      escape.current?.();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [handlesEscape, escapeFirst]);

  // Where the press of the current click went down and came up.
  const press = useRef({ down: false, up: false });
  const onBackdropClick = (event: ReactMouseEvent) => {
    const { down, up } = press.current;
    press.current = { down: false, up: false };
    if (down && up && event.target === event.currentTarget) onDismiss?.();
  };

  const keepInside = keepKeysInside ? (event: ReactKeyboardEvent) => event.stopPropagation() : undefined;

  return (
    <div
      ref={(el) => assignRef(backdropRef, el)}
      data-testid={backdropTestId}
      className={backdropClassName}
      style={{ zIndex: LAYERS[layer] }}
      onMouseDownCapture={(event) => (press.current = { down: event.target === event.currentTarget, up: false })}
      onMouseUpCapture={(event) => (press.current.up = event.target === event.currentTarget)}
      onClick={onBackdropClick}
    >
      <div
        ref={(el) => {
          box.current = el;
          assignRef(boxRef, el);
        }}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-busy={busy || undefined}
        tabIndex={-1}
        onKeyDown={keepInside}
        onKeyUp={keepInside}
        className={`${boxClassName} outline-none`}
        style={boxStyle}
      >
        {children}
      </div>
    </div>
  );
}
