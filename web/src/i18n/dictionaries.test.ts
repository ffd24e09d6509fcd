import { describe, expect, it } from 'vitest';
import { en, type TextKey } from './en';
import { zh } from './zh';

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const placeholders = (text: string) => [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();

// The placeholder names the page's texts may use.
const KNOWN_PLACEHOLDERS = new Set(
  'avg body connect count dir discover error hi id init label lo local max ms msg n name notes offline online p95 path pct range remote resolve rssi selected setup skipDiscover th title total value version'.split(
    ' ',
  ),
);

const keys = Object.keys(en) as TextKey[];
const dictionaries = { en, zh } as const;

describe('the two dictionaries', () => {
  it('hold exactly the same keys', () => {
    expect(Object.keys(zh).sort()).toEqual([...keys].sort());
  });

  it('give every key the same placeholders in both languages', () => {
    const mismatched = keys.filter((k) => placeholders(en[k]).join() !== placeholders(zh[k]).join());
    expect(mismatched).toEqual([]);
  });

  it.each(Object.entries(dictionaries))('%s has no empty text and only known placeholder names', (_, dict) => {
    expect(Object.entries(dict).filter(([, text]) => text.trim() === '')).toEqual([]);
    const unknown = Object.values(dict).flatMap((text) => placeholders(text).filter((p) => !KNOWN_PLACEHOLDERS.has(p)));
    expect(unknown).toEqual([]);
  });

  it('name keys as namespace.lowerCamel paths, with the two underscore keys outside any namespace', () => {
    const odd = keys.filter((k) => !/^(?:[a-z][A-Za-z0-9]*(?:\.[a-z][A-Za-z0-9]*)+|_[a-z][A-Za-z0-9]*)$/.test(k));
    expect(odd).toEqual([]);
    expect(keys.filter((k) => k.startsWith('_')).sort()).toEqual(['_htmlBoldLine', '_htmlCaptureDate']);
  });

  it('follow the key conventions: Tpl keys carry placeholders, failures with a cause end with it', () => {
    expect(keys.filter((k) => k.endsWith('Tpl') && placeholders(en[k]).length === 0)).toEqual([]);
    const failures = keys.filter((k) => /Fail$/.test(k) && placeholders(en[k]).length > 0);
    for (const [lang, dict] of Object.entries(dictionaries)) {
      expect(
        failures.filter((k) => !/\{(error|msg)\}$/.test(dict[k])),
        lang,
      ).toEqual([]);
    }
  });

  it('use the English typographic characters, not the Chinese ones, in English', () => {
    const chinesePunctuation = /[「」，。：（）]/;
    const allowedChinese: TextKey[] = ['lang.dropdownZhCn'];
    expect(keys.filter((k) => !allowedChinese.includes(k) && chinesePunctuation.test(en[k]))).toEqual([]);
  });
});
