import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { AppErrorBoundary } from './AppErrorBoundary';

function Broken(): never {
  throw new Error('bad date');
}

describe('the error screen', () => {
  it.each([
    ['en', 'UI render error', 'Reload'],
    ['zh', '界面渲染出错', '重新载入'],
  ])('shows the error in the stored language (%s) and logs it', (locale, title, reload) => {
    localStorage.setItem('tallymere.locale', locale);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <AppErrorBoundary>
        <Broken />
      </AppErrorBoundary>,
    );
    const screenEl = screen.getByRole('alert');
    expect(screen.getByRole('heading').textContent).toBe(title);
    expect(screenEl.querySelector('pre')!.textContent).toBe('bad date');
    expect(screen.getByRole('button').textContent).toBe(reload);
    expect(log.mock.calls.some((c) => c[0] === '[AppErrorBoundary]')).toBe(true);
  });
});
