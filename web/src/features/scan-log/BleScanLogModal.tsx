import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from 'react';
import { useI18n } from '../../i18n';
import { bleGetConnectionMetrics } from '../../native/commands';
import { errorText } from '../../native/error-text';
import { listenNative, type Unlisten } from '../../native/events';
import type { BleDebugLogEntry } from '../../native/records';
import { OUTLINE_BUTTON } from '../../ui/button-styles';
import { ModalFrame } from '../../ui/ModalFrame';
import { DeviceIdFilterInput } from './DeviceIdFilterInput';
import {
  appendCapped,
  formatConnectionMetrics,
  shownRecords,
  toLogRecord,
  visibleRange,
  type LogRecord,
} from './log-format';

export interface BleScanLogModalProps {
  open: boolean;
  onClose: () => void;
  scanActive: boolean;
}

/** Pixel height of one log line: fixed, so that the position of every line is known without layout. */
const LINE_PX = 16;

/**
 * The log text. Only the lines in view are in the document (thousands of lines a second would
 * otherwise be laid out again and again); the full height and width keep the scroll bars true.
 * After every change of the lines it shows their end.
 */
function LogArea({ records, hint }: { records: LogRecord[]; hint: string | null }) {
  const ref = useRef<HTMLPreElement>(null);
  const [viewportPx, setViewportPx] = useState(0);
  // Where the user scrolled to, for the lines it was scrolled over; new lines show the end again.
  const [scrolled, setScrolled] = useState<{ top: number; over: LogRecord[] } | null>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setViewportPx(el.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const total = records.length;
  const endTop = Math.max(0, total * LINE_PX - viewportPx);
  const top = scrolled && scrolled.over === records ? scrolled.top : endTop;
  const { first, end } = visibleRange(total, top, viewportPx, LINE_PX);
  const text = useMemo(() => {
    const out: string[] = [];
    for (let i = first; i < end; i++) out.push(records[i].line);
    return out.join('\n');
  }, [records, first, end]);
  const cols = useMemo(() => records.reduce((m, r) => (r.cols > m ? r.cols : m), 0), [records]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [records]);

  return (
    <pre
      ref={ref}
      data-testid="ble-log-area"
      onScroll={(event) => setScrolled({ top: event.currentTarget.scrollTop, over: records })}
      className="min-h-0 flex-1 overflow-auto bg-[#0b1020] px-3 py-2 font-mono text-[11px] leading-[16px] text-slate-200"
    >
      {hint ?? (
        <div className="relative" style={{ height: total * LINE_PX, minWidth: `${cols}ch` }}>
          <div className="absolute inset-x-0" style={{ top: first * LINE_PX }}>
            {text}
          </div>
        </div>
      )}
    </pre>
  );
}

// Raised at every opening, so the device-id field reloads its history each time.
let openings = 0;

interface Point {
  x: number;
  y: number;
}

/** The header's own controls, which a press works and does not drag from. */
function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('button, input, label') !== null;
}

/**
 * Lines can arrive by the thousand a second, far faster than anyone reads them: they are taken in
 * at most this often, each time in the next animation frame.
 */
export const LOG_TAKE_INTERVAL_MS = 100;

function later(run: () => void, delayMs: number): () => void {
  let frame = 0;
  const timer = setTimeout(() => {
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(run);
    else run();
  }, delayMs);
  return () => {
    clearTimeout(timer);
    if (frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
  };
}

export function BleScanLogModal({ open, onClose, scanActive }: BleScanLogModalProps) {
  if (!open) return null;
  return <ScanLogWindow onClose={onClose} scanActive={scanActive} />;
}

/** Exists from the opening to the closing: every opening starts with an empty log. */
function ScanLogWindow({ onClose, scanActive }: Omit<BleScanLogModalProps, 'open'>) {
  const { t } = useI18n();
  const [entries, setEntries] = useState<LogRecord[]>([]);
  const [devicesOnly, setDevicesOnly] = useState(false);
  const [deviceIdQuery, setDeviceIdQuery] = useState('');
  const [historyToken] = useState(() => ++openings);
  const [listenError, setListenError] = useState<string | null>(null);
  const [metricsText, setMetricsText] = useState<string | null>(null);
  const [dragOffset, setDragOffset] = useState<Point>({ x: 0, y: 0 });
  const [dragging, setDragging] = useState(false);
  const dragStart = useRef<{ pointer: Point; offset: Point } | null>(null);

  // The subscription of this opening; lines that came in since the last frame wait in `pending`.
  const pending = useRef<LogRecord[]>([]);
  useEffect(() => {
    let closed = false;
    let unlisten: Unlisten | undefined;
    let cancelTake: (() => void) | null = null;
    let lastTake = -Infinity;
    const take = () => {
      cancelTake = null;
      lastTake = performance.now();
      const added = pending.current;
      pending.current = [];
      setEntries((list) => appendCapped(list, added));
    };
    listenNative('ble-debug-log', (entry: BleDebugLogEntry) => {
      if (closed) return;
      pending.current.push(toLogRecord(entry));
      cancelTake ??= later(take, Math.max(0, lastTake + LOG_TAKE_INTERVAL_MS - performance.now()));
    }).then(
      (u) => {
        if (closed) u();
        else unlisten = u;
      },
      (reason) => {
        if (!closed) setListenError(t('ble.alertListenFail', { error: errorText(reason) }));
      },
    );
    return () => {
      closed = true;
      cancelTake?.();
      pending.current = [];
      unlisten?.();
    };
    // One subscription per opening; the failure text keeps the language it was made in.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const shown = useMemo(() => shownRecords(entries, devicesOnly, deviceIdQuery), [entries, devicesOnly, deviceIdQuery]);
  const query = deviceIdQuery.trim();
  const filtering = devicesOnly || query !== '';

  let hint: string | null = null;
  if (entries.length === 0) hint = scanActive ? t('ble.waitIdle') : t('ble.preCollectHint');
  else if (shown.length === 0 && filtering) {
    hint = query !== '' ? t('ble.filterDeviceIdEmpty', { id: query }) : t('ble.filteredEmpty');
  }

  const showMetrics = useCallback(() => {
    bleGetConnectionMetrics().then(
      (report) => setMetricsText(formatConnectionMetrics(report, t)),
      (reason) => setMetricsText(t('ble.metricsFail', { error: errorText(reason) })),
    );
  }, [t]);

  const onHeaderPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (isControl(event.target) || event.button !== 0) return;
    dragStart.current = { pointer: { x: event.clientX, y: event.clientY }, offset: dragOffset };
    setDragging(true);
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onHeaderPointerMove = (event: ReactPointerEvent<HTMLElement>) => {
    const start = dragStart.current;
    if (!start) return;
    setDragOffset({
      x: start.offset.x + event.clientX - start.pointer.x,
      y: start.offset.y + event.clientY - start.pointer.y,
    });
  };
  const endDrag = (event: ReactPointerEvent<HTMLElement>) => {
    if (!dragStart.current) return;
    dragStart.current = null;
    setDragging(false);
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) {
      event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };

  const button = `rounded-md border-slate-200 px-2.5 py-1 text-[12px] text-slate-700 ${OUTLINE_BUTTON}`;

  return (
    <ModalFrame
      layer="scanLogWindow"
      labelledBy="ble-debug-title"
      onDismiss={onClose}
      onEscape={onClose}
      backdropTestId="ble-log-backdrop"
      backdropClassName="fixed inset-0 flex items-center justify-center bg-slate-900/40 p-4"
      boxClassName="flex h-[min(592px,calc(100vh-2rem))] w-full max-w-[42rem] flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-2xl"
      boxStyle={{ transform: `translate(${dragOffset.x}px, ${dragOffset.y}px)` }}
    >
      <header
        data-testid="ble-log-header"
        onPointerDown={onHeaderPointerDown}
        onMouseDown={(event) => {
          // No text selection starts from the drag handle.
          if (!isControl(event.target)) event.preventDefault();
        }}
        onPointerMove={onHeaderPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        className={`flex shrink-0 items-center gap-2 border-b border-slate-200 bg-slate-50 px-4 py-2.5 select-none ${
          dragging ? 'cursor-grabbing' : 'cursor-grab'
        }`}
      >
        <h2 id="ble-debug-title" className="mr-auto truncate text-[14px] font-semibold text-slate-800">
          {t('ble.title')}
        </h2>
        <label className="flex cursor-pointer items-center gap-1.5 text-[12px] whitespace-nowrap text-slate-600">
          <input
            type="checkbox"
            checked={devicesOnly}
            onChange={(e) => setDevicesOnly(e.target.checked)}
            className="size-3.5 accent-brand"
          />
          {t('ble.filterDevices')}
        </label>
        <button type="button" onClick={showMetrics} className={button}>
          {t('ble.speed')}
        </button>
        <button type="button" onClick={() => setEntries([])} className={button}>
          {t('ble.clearLog')}
        </button>
        <button type="button" onClick={onClose} className={button}>
          {t('ble.close')}
        </button>
      </header>
      {listenError !== null ? (
        <div role="alert" className="shrink-0 bg-amber-50 px-4 py-2 text-[12px] whitespace-pre-wrap text-amber-800">
          {listenError}
        </div>
      ) : !scanActive ? (
        <div className="shrink-0 bg-blue-50 px-4 py-2 text-[12px] text-blue-800">{t('ble.hintNeedsScan')}</div>
      ) : null}
      <div className="flex shrink-0 items-center gap-2 border-b border-slate-100 px-4 py-2">
        <label htmlFor="ble-log-device-id" className="text-[12px] whitespace-nowrap text-slate-600">
          {t('ble.filterDeviceId')}
        </label>
        <DeviceIdFilterInput
          id="ble-log-device-id"
          value={deviceIdQuery}
          onChange={setDeviceIdQuery}
          refreshToken={historyToken}
        />
        {query !== '' ? (
          <button type="button" onClick={() => setDeviceIdQuery('')} className={`${button} whitespace-nowrap`}>
            {t('ble.filterDeviceIdClear')}
          </button>
        ) : null}
      </div>
      {metricsText !== null ? (
        <div
          data-testid="ble-log-metrics"
          className="shrink-0 bg-slate-100 px-4 py-2 text-[12px] break-words text-slate-700"
        >
          {metricsText}
        </div>
      ) : null}
      <LogArea records={shown} hint={hint} />
    </ModalFrame>
  );
}
