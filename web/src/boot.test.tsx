import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boot, removeBootSplash } from '../src/boot';
import { loadTemplateBody } from '../tests/template';

const splash = () => document.getElementById('app-boot-splash');

beforeEach(() => {
  vi.useFakeTimers();
  loadTemplateBody();
});

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('removeBootSplash', () => {
  it('starts the fade at once and removes the splash 520 ms later', () => {
    removeBootSplash();
    expect(splash()?.classList.contains('boot-splash--out')).toBe(true);

    vi.advanceTimersByTime(519);
    expect(splash()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(splash()).toBeNull();
    expect(document.getElementById('root')).not.toBeNull();
  });

  it('does nothing when there is no splash', () => {
    splash()!.remove();
    const before = document.body.innerHTML;
    expect(() => removeBootSplash()).not.toThrow();
    expect(vi.getTimerCount()).toBe(0);
    expect(document.body.innerHTML).toBe(before);
  });
});

describe('boot', () => {
  it('replaces the body with one message when #root is missing, and mounts nothing', () => {
    document.getElementById('root')!.remove();
    const mount = vi.fn();

    boot(document, mount);

    expect(mount).not.toHaveBeenCalled();
    expect(document.body.children).toHaveLength(1);
    const message = document.body.firstElementChild as HTMLElement;
    expect(message.tagName).toBe('P');
    expect(message.textContent).toBe('Error: #root element missing from index.html.');
    expect(message.style.padding).toBe('16px');
    expect(message.style.fontFamily).toBe('system-ui');
    expect(splash()).toBeNull();
  });

  it('mounts on #root and fades the splash two animation frames later', () => {
    const mount = vi.fn();

    boot(document, mount);

    expect(mount).toHaveBeenCalledWith(document.getElementById('root'));
    expect(splash()!.classList.contains('boot-splash--out')).toBe(false);
    vi.advanceTimersToNextFrame();
    expect(splash()!.classList.contains('boot-splash--out')).toBe(false);
    vi.advanceTimersToNextFrame();
    expect(splash()!.classList.contains('boot-splash--out')).toBe(true);
    vi.advanceTimersByTime(520);
    expect(splash()).toBeNull();
  });

  it('shows the error in #root and removes the splash when mounting throws', () => {
    boot(document, () => {
      throw new Error('createRoot exploded');
    });

    const root = document.getElementById('root')!;
    expect(root.children).toHaveLength(1);
    const block = root.firstElementChild as HTMLElement;
    expect(block.tagName).toBe('PRE');
    expect(block.textContent).toBe('Error: createRoot exploded');
    expect(block.style.padding).toBe('16px');
    expect(block.style.fontFamily).toBe('monospace');
    expect(block.style.whiteSpace).toBe('pre-wrap');
    expect(block.style.color).toBe('rgb(185, 28, 28)');

    expect(splash()!.classList.contains('boot-splash--out')).toBe(true);
    vi.advanceTimersByTime(520);
    expect(splash()).toBeNull();
  });

  it('renders the page into #root with the default mount', async () => {
    await act(async () => boot());
    expect(document.getElementById('root')!.textContent).toContain('Velmori Counter Tallymere');
    expect(document.querySelector('[data-testid="app-version"]')).not.toBeNull();
  });
});
