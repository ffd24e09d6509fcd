import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';

// Without Vitest globals Testing Library neither flags the act() environment nor cleans up by itself.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom has no canvas: every chart of the page draws into the recording stand-in instead.
vi.mock('../features/chart/chart-engine', () => import('./fake-chart-engine'));

// jsdom lacks these; charts and responsive panels ask for them.
class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
if (!('ResizeObserver' in globalThis)) {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = ResizeObserverStub;
}
if (typeof window !== 'undefined' && !window.matchMedia) {
  window.matchMedia = (query: string): MediaQueryList =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

afterEach(() => {
  vi.useRealTimers();
  // Build-level tests run in plain Node, without a document.
  if (typeof window === 'undefined') return;
  cleanup();
  delete window.__tallymere;
  try {
    window.localStorage.clear();
  } catch {
    // no storage in this environment
  }
  document.documentElement.setAttribute('lang', 'zh-CN');
});
