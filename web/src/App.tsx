import { useEffect, useState } from 'react';
import { getAppVersion, isInsideApp } from './bridge';

function VersionLabel() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isInsideApp()) return;
    let current = true;
    getAppVersion().then(
      (v) => current && setVersion(v),
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <p data-testid="app-version" className="mt-3 text-center text-xs text-slate-400 tabular-nums">
      {version === null ? null : `v${version}`}
    </p>
  );
}

export default function App() {
  const productName = 'Velmori Counter Tallymere';
  return (
    <div
      className="flex h-full min-w-[1360px] gap-5 overflow-hidden bg-[#f6f7f9] p-5"
      style={{
        backgroundImage:
          'radial-gradient(circle at 20% -10%, rgba(37,99,235,0.12), transparent 45%), radial-gradient(circle at 90% 0%, rgba(14,165,233,0.1), transparent 42%)',
      }}
    >
      <aside className="flex h-full w-[340px] shrink-0 flex-col rounded-[14px] border border-slate-200 bg-white p-[18px] shadow-sm">
        <h1 className="truncate text-base font-semibold text-slate-900" title={productName}>
          {productName}
        </h1>
        <div className="min-h-0 flex-1 overflow-y-auto" />
        <VersionLabel />
      </aside>
      <main className="min-w-0 flex-1 rounded-[14px] bg-white shadow-sm" />
    </div>
  );
}
