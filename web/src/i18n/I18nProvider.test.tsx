import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider, useI18n } from './I18nProvider';

function Probe() {
  const { t, locale } = useI18n();
  return <p>{`${locale}:${t('collect.start')}`}</p>;
}

describe('I18nProvider', () => {
  it.each([
    ['zh', 'zh:开始采集', 'zh-CN'],
    ['fr', 'en:Start collection', 'en'],
    [null, 'en:Start collection', 'en'],
  ])('starts from the stored language %j', (stored, text, lang) => {
    if (stored) localStorage.setItem('tallymere.locale', stored);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.documentElement.lang).toBe(lang);
    if (stored) expect(localStorage.getItem('tallymere.locale')).toBe(stored);
  });

  it('refuses to work outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useI18n must be used within I18nProvider');
  });
});
