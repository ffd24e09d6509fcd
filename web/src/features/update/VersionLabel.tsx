import { useEffect, useState } from 'react';
import { useI18n } from '../../i18n';
import { getAppVersion, isInsideApp } from '../../native/bridge';

/** The version line at the bottom of the sidebar; nothing outside the application window. */
export function VersionLabel() {
  const { t } = useI18n();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isInsideApp()) return;
    let current = true;
    getAppVersion().then(
      (v) => {
        if (current) setVersion(typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <p
      data-testid="app-version"
      className="mt-3 text-center text-xs text-slate-400 tabular-nums"
      title={version ?? undefined}
    >
      {version === null ? null : t('sidebar.appVersion', { version })}
    </p>
  );
}
