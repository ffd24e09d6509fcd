import { useEffect, useId, useRef, useState, type MouseEvent } from 'react';
import { useI18n } from '../../i18n';
import {
  addDeviceIdToHistory,
  clearDeviceIdHistory,
  loadDeviceIdHistory,
  removeDeviceIdFromHistory,
} from './device-id-history';

export interface DeviceIdFilterInputProps {
  value: string;
  onChange: (value: string) => void;
  /** A change reloads the history from storage. */
  refreshToken?: number;
  id?: string;
}

// Pressing these buttons leaves the focus in the text field, so no entry is added by a blur.
const keepFocus = (event: MouseEvent) => event.preventDefault();

export function DeviceIdFilterInput({ value, onChange, refreshToken = 0, id }: DeviceIdFilterInputProps) {
  const { t } = useI18n();
  const [history, setHistory] = useState<string[]>(loadDeviceIdHistory);
  const [unfolded, setUnfolded] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const listId = useId();

  const firstToken = useRef(refreshToken);
  useEffect(() => {
    if (firstToken.current === refreshToken) return;
    firstToken.current = refreshToken;
    setHistory(loadDeviceIdHistory());
  }, [refreshToken]);

  const showList = unfolded && history.length > 0;

  useEffect(() => {
    if (!showList) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!boxRef.current?.contains(event.target as Node)) setUnfolded(false);
    };
    // On the document in the capture phase: after a queued dialog (which takes Escape on the
    // window first) and before the window's own Escape, which must not close the log window.
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      setUnfolded(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('keydown', onKeyDown, true);
    };
  }, [showList]);

  const remember = (text: string) => setHistory((list) => addDeviceIdToHistory(text, list));

  const q = value.trim().toLowerCase();
  const offered = q === '' ? history : history.filter((e) => e.toLowerCase().includes(q));

  return (
    <div ref={boxRef} className="relative min-w-0 flex-1">
      <input
        id={id}
        type="text"
        value={value}
        placeholder={t('ble.filterDeviceIdPlaceholder')}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        onChange={(e) => onChange(e.target.value)}
        onBlur={() => remember(value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) remember(value);
        }}
        className={`w-full rounded-md border border-slate-300 bg-white py-1 pl-2 font-mono text-[12px] text-slate-800 focus:border-brand focus:ring-2 focus:ring-brand/30 focus:outline-none ${
          history.length > 0 ? 'pr-7' : 'pr-2'
        }`}
      />
      {history.length > 0 ? (
        <button
          type="button"
          aria-label={t('ble.filterDeviceIdHistoryOpen')}
          aria-expanded={showList}
          aria-controls={showList ? listId : undefined}
          onMouseDown={keepFocus}
          onClick={() => setUnfolded((v) => !v)}
          className="absolute inset-y-0 right-0 flex w-7 items-center justify-center rounded-r-md text-slate-500 hover:text-brand focus-visible:ring-2 focus-visible:ring-brand focus-visible:outline-none"
        >
          <svg
            aria-hidden="true"
            viewBox="0 0 12 12"
            width="10"
            height="10"
            className={showList ? 'rotate-180' : undefined}
            fill="none"
          >
            <path
              d="M2 4l4 4 4-4"
              stroke="currentColor"
              strokeWidth="1.6"
              strokeLinecap="round"
              strokeLinejoin="round"
            />
          </svg>
        </button>
      ) : null}
      {showList ? (
        <div
          id={listId}
          className="absolute inset-x-0 top-full z-10 mt-1 rounded-md border border-slate-200 bg-white py-1 shadow-lg"
        >
          <ul className="max-h-[10rem] overflow-y-auto">
            {offered.length === 0 ? (
              <li className="px-2 py-1.5 text-[12px] text-slate-400">{t('ble.filterDeviceIdHistoryNoMatch')}</li>
            ) : (
              offered.map((entry) => (
                <li key={entry} className="flex items-center gap-1 px-1">
                  <button
                    type="button"
                    onMouseDown={keepFocus}
                    onClick={() => {
                      onChange(entry);
                      remember(entry);
                      setUnfolded(false);
                    }}
                    className="min-w-0 flex-1 truncate rounded px-1.5 py-1 text-left font-mono text-[12px] text-slate-700 hover:bg-slate-100"
                  >
                    {entry}
                  </button>
                  <button
                    type="button"
                    aria-label={t('ble.filterDeviceIdHistoryRemove', { id: entry })}
                    onMouseDown={keepFocus}
                    onClick={() => setHistory((list) => removeDeviceIdFromHistory(entry, list))}
                    className="rounded p-1 text-slate-400 hover:bg-slate-100 hover:text-red-500"
                  >
                    <svg aria-hidden="true" viewBox="0 0 20 20" width="11" height="11" fill="none">
                      <path d="M5 5l10 10M15 5 5 15" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
                    </svg>
                  </button>
                </li>
              ))
            )}
          </ul>
          <div className="mt-1 border-t border-slate-100 px-1 pt-1">
            <button
              type="button"
              onMouseDown={keepFocus}
              onClick={() => setHistory(clearDeviceIdHistory())}
              className="w-full rounded px-1.5 py-1 text-left text-[12px] text-slate-500 hover:bg-slate-100 hover:text-slate-800"
            >
              {t('ble.filterDeviceIdHistoryClearAll')}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
