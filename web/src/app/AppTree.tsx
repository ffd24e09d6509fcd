import { StrictMode, type ReactNode } from 'react';
import { I18nProvider, type Locale } from '../i18n';
import { AppDialogProvider } from '../ui/AppDialogProvider';
import { UpdateDownloadProvider } from '../features/update/UpdateDownloadProvider';
import { AppErrorBoundary } from './AppErrorBoundary';
import { App } from './App';

/** The providers in render-tree order, outermost first, around `children`. */
export function AppProviders({ children, locale }: { children?: ReactNode; locale?: Locale }) {
  return (
    <AppErrorBoundary>
      <I18nProvider initialLocale={locale}>
        <AppDialogProvider>
          <UpdateDownloadProvider>{children}</UpdateDownloadProvider>
        </AppDialogProvider>
      </I18nProvider>
    </AppErrorBoundary>
  );
}

/** The whole page as boot mounts it. */
export function AppTree() {
  return (
    <StrictMode>
      <AppProviders>
        <App />
      </AppProviders>
    </StrictMode>
  );
}
