import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import type { TextKey } from './en';
import {
  applyDocumentLanguage,
  readStoredLocale,
  storeLocale,
  translate,
  DEFAULT_LOCALE,
  type Locale,
  type TextValues,
} from './translate';

export type Translate = (key: TextKey, values?: TextValues | null) => string;

export interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

export interface I18nProviderProps {
  children?: ReactNode;
  /** Tests pin a language; the page reads the stored one. */
  initialLocale?: Locale;
}

export function I18nProvider({ children, initialLocale }: I18nProviderProps) {
  const [locale, setLocaleState] = useState<Locale>(
    () => initialLocale ?? (typeof window === 'undefined' ? DEFAULT_LOCALE : readStoredLocale()),
  );

  useLayoutEffect(() => {
    applyDocumentLanguage(locale);
  }, [locale]);

  const setLocale = useCallback((next: Locale) => {
    setLocaleState(next);
    storeLocale(next);
    applyDocumentLanguage(next);
  }, []);

  // One record per language: a change of language is the only thing that redraws every consumer.
  const value = useMemo<I18nValue>(
    () => ({ locale, setLocale, t: (key, values) => translate(locale, key, values) }),
    [locale, setLocale],
  );

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within I18nProvider');
  return value;
}
