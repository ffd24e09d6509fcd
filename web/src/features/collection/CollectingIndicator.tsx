import { useI18n } from '../../i18n';

/** The card at the bottom of the collection panel while a run is under way. */
export function CollectingIndicator() {
  const { t } = useI18n();
  return (
    <output
      aria-live="polite"
      aria-label={t('collect.collectingAria')}
      title={t('collect.collectingSubtitle')}
      className="block border-t border-slate-100 pt-3"
    >
      <span className="relative flex items-center gap-3 overflow-hidden rounded-[10px] border border-slate-200 bg-white py-3 pr-3 pl-5 shadow-sm">
        <span aria-hidden="true" className="absolute inset-y-0 left-0 w-1 bg-emerald-500" />
        <span aria-hidden="true" className="relative flex size-[7px] shrink-0">
          <span className="absolute inline-flex size-full animate-[ping_2.25s_cubic-bezier(0,0,0.2,1)_infinite] rounded-full bg-emerald-400 opacity-75 motion-reduce:animate-none" />
          <span className="relative inline-flex size-[7px] rounded-full bg-emerald-500" />
        </span>
        <span className="flex min-w-0 flex-col">
          <span className="text-[13px] font-semibold text-slate-900">{t('collect.collectingTitle')}</span>
          <span className="text-[11px] text-slate-500">{t('collect.indicatorSecondary')}</span>
        </span>
      </span>
    </output>
  );
}
