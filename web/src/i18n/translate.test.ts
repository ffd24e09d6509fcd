import { describe, expect, it, vi } from 'vitest';
import { interpolate, readStoredLocale, storeLocale, translate } from './translate';

describe('interpolate', () => {
  it.each([
    ['no values record keeps the text', 'Reset failed: {error}', undefined, 'Reset failed: {error}'],
    ['an empty record keeps the placeholder', 'Reset failed: {error}', {}, 'Reset failed: {error}'],
    ['null counts as missing', 'Reset failed: {error}', { error: null }, 'Reset failed: {error}'],
    ['zero is a present value', 'Cleared {count} log file(s).', { count: 0 }, 'Cleared 0 log file(s).'],
    ['numbers in shortest form, with minus signs', '{a}|{b}|{c}', { a: 3, b: 12.5, c: -62 }, '3|12.5|-62'],
    ['booleans as words', '{on}/{off}', { on: true, off: false }, 'true/false'],
    ['"$&" inserted literally', 'x {error} y', { error: 'a$&b $1 $$' }, 'x a$&b $1 $$ y'],
    [
      'a value holding a placeholder is not filled again',
      '{error}!',
      { error: '{error} {name}', name: 'N' },
      '{error} {name}!',
    ],
    ['braces around other characters stay', '{a-b} { } {ok}', { ok: 1, 'a-b': 2 }, '{a-b} { } 1'],
    ['the same placeholder twice', '{n}+{n}', { n: 2 }, '2+2'],
    ['unused names are ignored', 'plain', { x: 1 }, 'plain'],
    ['inherited names are not values', '{toString}', {}, '{toString}'],
  ])('%s', (_, text, values, expected) => {
    expect(interpolate(text, values)).toBe(expected);
  });
});

describe('translate', () => {
  it.each([
    ['en', 'update.upToDate', { local: '0.1.3' }, 'You are on the latest version (0.1.3).'],
    ['zh', 'update.upToDate', { local: '0.1.3' }, '当前已是最新版本（0.1.3）。'],
    ['fr', 'settings.factoryResetFail', { error: null }, 'Reset failed: {error}'],
    ['en', 'filters.summary.fraction', { selected: 2, total: 5 }, '2/5'],
    ['zh', 'filters.summary.fraction', { selected: 2, total: 5 }, '2/5'],
    ['en', 'signal.rssiWeakTpl', { rssi: -70, lo: -78, hi: -62 }, 'RSSI -70 dBm (-78≤RSSI<-62 moderate)'],
    ['zh', 'signal.rssiWeakTpl', { rssi: -70, lo: -78, hi: -62 }, 'RSSI -70 dBm（-78 dBm ≤ RSSI < -62 dBm，弱）'],
  ] as const)('%s %s', (locale, key, values, expected) => {
    expect(translate(locale, key, values)).toBe(expected);
  });
});

describe('the stored language', () => {
  it.each([
    ['zh', 'zh'],
    ['en', 'en'],
    ['fr', 'en'],
    ['', 'en'],
    [null, 'en'],
  ])('stored %j reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('tallymere.locale', stored);
    expect(readStoredLocale()).toBe(expected);
  });

  it('falls back to English and writes nothing when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readStoredLocale()).toBe('en');
    expect(() => storeLocale('zh')).not.toThrow();
    expect(set).toHaveBeenCalledWith('tallymere.locale', 'zh');
  });
});
