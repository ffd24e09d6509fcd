import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { DIALOG_PRIMARY_BUTTON, DIALOG_SECONDARY_BUTTON } from './button-styles';
import { ModalFrame } from './ModalFrame';

export interface ConfirmOptions {
  confirmText?: string;
  cancelText?: string;
}

export interface AppDialogValue {
  /** Resolves when the user dismisses the alert. */
  alert: (message: string) => Promise<void>;
  /** Resolves with true for the primary button, false for cancel or Escape. */
  confirm: (message: string, options?: ConfirmOptions) => Promise<boolean>;
}

interface DialogRequest {
  id: number;
  kind: 'alert' | 'confirm';
  message: string;
  confirmText?: string;
  cancelText?: string;
  settle: (answer: boolean) => void;
}

/** Time between a dialog reaching the head of the queue and its primary button taking the focus. */
export const DIALOG_FOCUS_DELAY_MS = 50;

const AppDialogContext = createContext<AppDialogValue | null>(null);

export function AppDialogProvider({ children }: { children?: ReactNode }) {
  const { t } = useI18n();
  // The queue lives in a ref so that answers and requests of one turn see each other at once; the
  // state copy only draws the head.
  const queueRef = useRef<DialogRequest[]>([]);
  const [queue, setQueue] = useState<DialogRequest[]>([]);
  const nextId = useRef(1);
  const primaryRef = useRef<HTMLButtonElement>(null);

  const enqueue = useCallback((request: Omit<DialogRequest, 'id'>) => {
    queueRef.current = [...queueRef.current, { ...request, id: nextId.current++ }];
    setQueue(queueRef.current);
  }, []);

  const alert = useCallback(
    (message: string) => new Promise<void>((resolve) => enqueue({ kind: 'alert', message, settle: () => resolve() })),
    [enqueue],
  );

  const confirm = useCallback(
    (message: string, options?: ConfirmOptions) =>
      new Promise<boolean>((resolve) =>
        enqueue({
          kind: 'confirm',
          message,
          confirmText: options?.confirmText,
          cancelText: options?.cancelText,
          settle: resolve,
        }),
      ),
    [enqueue],
  );

  const head = queue[0];
  const headId = head?.id;

  // Answers the shown dialog once: a second answer (Escape and a click in the same turn) finds
  // another head or none and does nothing to this request.
  const answer = useCallback((id: number, value: boolean) => {
    const [shown, ...rest] = queueRef.current;
    if (shown?.id !== id) return;
    queueRef.current = rest;
    setQueue(rest);
    shown.settle(shown.kind === 'alert' ? true : value);
  }, []);

  useEffect(() => {
    if (headId === undefined) return;
    const timer = window.setTimeout(() => primaryRef.current?.focus(), DIALOG_FOCUS_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [headId]);

  const value = useMemo<AppDialogValue>(() => ({ alert, confirm }), [alert, confirm]);

  return (
    <AppDialogContext.Provider value={value}>
      {children}
      {head ? (
        // One frame for a whole run of queued dialogs: the focus goes back to where it was only once
        // the last of them is answered.
        <ModalFrame
          layer="appDialog"
          backdropTestId="app-dialog-layer"
          backdropClassName="fixed inset-0 flex items-center justify-center bg-slate-900/45 p-4"
          boxClassName="flex max-h-[min(80vh,560px)] w-full max-w-[32rem] flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-xl"
          onEscape={() => answer(head.id, false)}
          escapeFirst
          focusOnOpen="none"
          keepKeysInside
        >
          <DialogBody
            key={head.id}
            request={head}
            primaryRef={primaryRef}
            primaryLabel={head.confirmText ?? t('filters.modal.confirm')}
            cancelLabel={head.cancelText ?? t('filters.modal.cancel')}
            onAnswer={(v) => answer(head.id, v)}
          />
        </ModalFrame>
      ) : null}
    </AppDialogContext.Provider>
  );
}

interface DialogBodyProps {
  request: DialogRequest;
  primaryRef: React.RefObject<HTMLButtonElement | null>;
  primaryLabel: string;
  cancelLabel: string;
  onAnswer: (value: boolean) => void;
}

function DialogBody({ request, primaryRef, primaryLabel, cancelLabel, onAnswer }: DialogBodyProps) {
  return (
    <>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5 text-left text-[14px] leading-relaxed break-words whitespace-pre-wrap text-slate-800">
        {request.message}
      </div>
      <div className="flex shrink-0 justify-end gap-2 border-t border-slate-100 bg-slate-50 px-4 py-3">
        {request.kind === 'confirm' ? (
          <button type="button" onClick={() => onAnswer(false)} className={DIALOG_SECONDARY_BUTTON}>
            {cancelLabel}
          </button>
        ) : null}
        <button type="button" ref={primaryRef} onClick={() => onAnswer(true)} className={DIALOG_PRIMARY_BUTTON}>
          {primaryLabel}
        </button>
      </div>
    </>
  );
}

export function useAppDialog(): AppDialogValue {
  const value = useContext(AppDialogContext);
  if (!value) throw new Error('useAppDialog must be used within AppDialogProvider');
  return value;
}
