import { useI18n, type Locale } from '../i18n';

// The two switch labels are fixed in both languages.
const LANGUAGE_BUTTONS: { locale: Locale; label: string; nameKey: 'lang.dropdownZhCn' | 'lang.dropdownEnglish' }[] = [
  { locale: 'zh', label: '中', nameKey: 'lang.dropdownZhCn' },
  { locale: 'en', label: 'En', nameKey: 'lang.dropdownEnglish' },
];

// The two buttons meet on a slanted edge: "中" is cut on its right, "En" on its left, overlapping by 6 px.
const CLIP = {
  zh: 'polygon(0 0, 100% 0, calc(100% - 6px) 100%, 0 100%)',
  en: 'polygon(6px 0, 100% 0, 100% 100%, 0 100%)',
} as const;

export function SidebarHeader() {
  const { t, locale, setLocale } = useI18n();
  const productName = t('sidebar.productName');
  return (
    <div className="flex shrink-0 items-center gap-3 pb-4">
      <h1 className="min-w-0 flex-1 truncate text-base font-semibold text-slate-900" title={productName}>
        {productName}
      </h1>
      <span aria-hidden="true" className="h-5 w-px shrink-0 bg-slate-200" />
      <div
        role="group"
        aria-label={t('sidebar.language')}
        className="flex h-[26px] shrink-0 overflow-hidden rounded-[6px] border border-[#d9d9d9] text-[11px] font-semibold"
      >
        {LANGUAGE_BUTTONS.map((b, i) => {
          const pressed = locale === b.locale;
          return (
            <button
              key={b.locale}
              type="button"
              aria-pressed={pressed}
              aria-label={t(b.nameKey)}
              onClick={() => setLocale(b.locale)}
              style={{ clipPath: CLIP[b.locale], marginLeft: i > 0 ? -6 : 0 }}
              className={`h-full px-3 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand ${
                pressed
                  ? 'bg-brand text-white hover:bg-brand-hover'
                  : 'bg-white text-[#595959] hover:bg-slate-100 hover:text-[#262626]'
              } ${i > 0 ? 'pl-[18px]' : 'pr-[18px]'}`}
            >
              {b.label}
            </button>
          );
        })}
      </div>
    </div>
  );
}
