import { vi } from 'vitest';
import { render, type RenderOptions } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement, ReactNode } from 'react';
import { AppProviders } from '../app/AppTree';
import type { Locale } from '../i18n';
import { FakeBridge } from './fake-bridge';

export interface RenderWithProvidersOptions extends Omit<RenderOptions, 'wrapper'> {
  /** The language the page starts in; English unless given. */
  locale?: Locale;
  /**
   * The bridge the page sees: a FakeBridge (installed before rendering), or null for a page outside
   * the application window. Default: whatever window.__tallymere already is.
   */
  bridge?: FakeBridge | null;
  /** Set up userEvent for fake timers (advances them while it waits). */
  fakeTimers?: boolean;
}

/** Renders `ui` inside every provider of the page, with a pinned language. */
export function renderWithProviders(ui: ReactElement, options: RenderWithProvidersOptions = {}) {
  const { locale = 'en', bridge, fakeTimers = false, ...rest } = options;
  if (bridge === null) delete window.__tallymere;
  else if (bridge) bridge.install();
  const user = userEvent.setup(fakeTimers ? { advanceTimers: (ms) => vi.advanceTimersByTime(ms) } : {});
  const Wrapper = ({ children }: { children?: ReactNode }) => <AppProviders locale={locale}>{children}</AppProviders>;
  return { user, ...render(ui, { wrapper: Wrapper, ...rest }) };
}
