import { en, type Dictionary, type TextKey } from './en';
import { zh } from './zh';
import { LOCALE_STORAGE_KEY, readStored, writeStored } from '../native/storage';

export type Locale = 'en' | 'zh';
export type TextValue = string | number | boolean | null | undefined;
export type TextValues = Readonly<Record<string, TextValue>>;

export const DEFAULT_LOCALE: Locale = 'en';

export const dictionaries: Readonly<Record<Locale, Dictionary>> = { en, zh };

export function readStoredLocale(): Locale {
  const stored = readStored(LOCALE_STORAGE_KEY);
  return stored === 'zh' || stored === 'en' ? stored : DEFAULT_LOCALE;
}

export function storeLocale(locale: Locale): void {
  writeStored(LOCALE_STORAGE_KEY, locale);
}

export function documentLanguage(locale: Locale): string {
  return locale === 'zh' ? 'zh-CN' : 'en';
}

export function applyDocumentLanguage(locale: Locale, doc: Document | undefined = globalThis.document): void {
  doc?.documentElement.setAttribute('lang', documentLanguage(locale));
}

export const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills {name} placeholders from `values`. A replacer function, not a replacement string: a value
 * holding "$&" or "{error}" is inserted as it is and never scanned again.
 */
export function interpolate(text: string, values?: TextValues | null): string {
  if (values == null) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value == null ? whole : String(value);
  });
}

export function translate(locale: string, key: TextKey, values?: TextValues | null): string {
  const dictionary = locale === 'zh' ? zh : en;
  return interpolate(dictionary[key], values);
}
