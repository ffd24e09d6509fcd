export { en, type TextKey, type Dictionary } from './en';
export { zh } from './zh';
export * from './translate';
export { I18nProvider, useI18n, type I18nValue, type Translate } from './I18nProvider';
