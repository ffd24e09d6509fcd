import { useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import { OUTLINE_BUTTON } from '../../ui/button-styles';
import type { SettingsShellProps } from './settings-shell';
import { SettingsDialog } from './SettingsDialog';

export type SettingsButtonProps = SettingsShellProps;

export function SettingsButton(props: SettingsButtonProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  return (
    <div className="mt-3 shrink-0 border-t border-slate-100 pt-3">
      <button
        ref={button}
        type="button"
        onClick={() => setOpen(true)}
        className={`flex w-full items-center justify-center gap-2 rounded-lg border-slate-200 px-3 py-2 text-[13px] text-slate-700 ${OUTLINE_BUTTON}`}
      >
        <svg
          aria-hidden="true"
          viewBox="0 0 24 24"
          className="size-4"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.6"
          strokeLinecap="round"
          strokeLinejoin="round"
        >
          <path d="M10.3 3.6h3.4l.5 2.4 1.7 1 2.3-.8 1.7 2.9-1.8 1.6v2l1.8 1.6-1.7 2.9-2.3-.8-1.7 1-.5 2.4h-3.4l-.5-2.4-1.7-1-2.3.8-1.7-2.9 1.8-1.6v-2L4.1 9.1l1.7-2.9 2.3.8 1.7-1z" />
          <circle cx="12" cy="12" r="2.6" />
        </svg>
        {t('settings.button')}
      </button>
      <SettingsDialog {...props} open={open} onClose={close} />
    </div>
  );
}
