import { Component, type ErrorInfo, type ReactNode } from 'react';
import { readStoredLocale, translate } from '../i18n';

interface State {
  error: unknown;
}

/** The top-level error screen. It stands outside the language provider and reads the language itself. */
export class AppErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown render error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[AppErrorBoundary]', error, info.componentStack);
  }

  private reload = () => {
    this.setState({ error: null });
    window.location.reload();
  };

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const locale = readStoredLocale();
    const detail = error instanceof Error && error.message ? error.message : String(error);
    return (
      <div role="alert" className="flex min-h-full flex-col gap-6 bg-slate-100 p-10 text-slate-800">
        <h1 className="text-xl font-semibold">{translate(locale, 'errors.renderTitle')}</h1>
        <p className="text-sm">{translate(locale, 'errors.renderBody')}</p>
        <pre className="max-h-80 max-w-[960px] overflow-auto rounded-lg border border-slate-300 bg-white p-4 text-xs whitespace-pre-wrap">
          {detail}
        </pre>
        <div>
          <button
            type="button"
            onClick={this.reload}
            className="rounded-md bg-brand px-4 py-2 text-sm font-medium text-white hover:bg-brand-hover"
          >
            {translate(locale, 'errors.reload')}
          </button>
        </div>
      </div>
    );
  }
}
