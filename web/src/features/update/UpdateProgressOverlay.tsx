import { useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../../i18n';
import { LAYERS } from '../../ui/layers';
import { ModalFrame } from '../../ui/ModalFrame';
import { ProgressBar } from '../../ui/ProgressBar';
import type { DownloadProgress } from './download-progress';

export interface UpdateProgressOverlayProps {
  progress: DownloadProgress;
  modal: boolean;
}

/** The download display: nothing, the thin bar at the bottom, or the modal of a mandatory update. */
export function UpdateProgressOverlay({ progress, modal }: UpdateProgressOverlayProps) {
  const { t } = useI18n();
  const shown = progress !== null;
  const isModal = shown && modal;
  useBlockKeysWhile(isModal);

  if (!shown || typeof document === 'undefined') return null;
  const indeterminate = progress < 0;
  const pct = indeterminate ? undefined : progress;
  if (isModal) {
    return (
      <DownloadModal
        indeterminate={indeterminate}
        pct={pct}
        title={t('update.downloadModalTitle')}
        hint={t('update.downloadModalHint')}
      />
    );
  }
  return createPortal(
    <div
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed inset-x-0 bottom-0 flex justify-center px-5 pb-2"
      style={{ zIndex: LAYERS.updateDownloadBar }}
    >
      <div className="w-full max-w-[1440px] rounded-md bg-white/90 px-3 pt-1.5 pb-2 shadow-sm">
        <p className="mb-1 text-xs text-slate-600">{t('update.downloadProgressLabel')}</p>
        <ProgressBar indeterminate={indeterminate} pct={pct} label={t('update.downloadProgressLabel')} />
      </div>
    </div>,
    document.body,
  );
}

function DownloadModal({
  indeterminate,
  pct,
  title,
  hint,
}: {
  indeterminate: boolean;
  pct?: number;
  title: string;
  hint: string;
}) {
  const titleId = useId();
  const layer = useRef<HTMLDivElement>(null);
  useInertOutside(layer);

  // No way out: neither the backdrop nor Escape closes it (every key is held back meanwhile).
  return (
    <ModalFrame
      layer="updateDownloadModal"
      labelledBy={titleId}
      busy
      backdropRef={layer}
      backdropTestId="update-download-modal"
      backdropClassName="fixed inset-0 flex items-center justify-center bg-slate-900/55 p-4"
      boxClassName="w-full max-w-[26rem] rounded-xl border border-slate-200 bg-white px-6 py-5 shadow-xl"
    >
      <h2 id={titleId} className="text-[15px] font-semibold text-slate-900">
        {title}
      </h2>
      <p className="mt-1 mb-4 text-[13px] text-slate-500">{hint}</p>
      <ProgressBar indeterminate={indeterminate} pct={pct} label={title} modal />
    </ModalFrame>
  );
}

// While the modal shows, everything else attached to the body (the page's root, the Settings
// dialog, queued dialogs, also those that arrive meanwhile) is inert: nothing underneath can be
// clicked, focused or typed into. Only what this hook marked is unmarked afterwards.
function useInertOutside(layer: React.RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const own = layer.current;
    if (!own) return;
    const marked = new Set<Element>();
    const mark = (el: Element) => {
      if (el === own || el.hasAttribute('inert')) return;
      el.setAttribute('inert', '');
      marked.add(el);
    };
    for (const el of Array.from(document.body.children)) mark(el);
    const observer = new MutationObserver((changes) => {
      for (const change of changes)
        for (const node of Array.from(change.addedNodes)) if (node instanceof Element) mark(node);
    });
    observer.observe(document.body, { childList: true });
    return () => {
      observer.disconnect();
      for (const el of marked) el.removeAttribute('inert');
    };
  }, [layer]);
}

// Keys are taken away from the whole page while the modal shows, Escape included: a queued dialog
// answers Escape from a capturing listener on the window, so this one is added on the window's
// capture phase when the provider mounts, before any dialog's, and stops the key there.
function useBlockKeysWhile(active: boolean) {
  const blocking = useRef(active);
  blocking.current = active;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!blocking.current) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
    };
  }, []);
}
