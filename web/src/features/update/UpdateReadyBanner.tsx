import { useI18n } from '../../i18n';
import { launchUpdateInstaller } from '../../native/commands';
import { PRIMARY_BUTTON } from '../../ui/button-styles';
import { LAYERS } from '../../ui/layers';
import { exitApp } from './update-check';
import { useUpdateActions } from './UpdateDownloadProvider';

/** The bottom banner of an optional update that the poller has downloaded. */
export function UpdateReadyBanner() {
  const { t } = useI18n();
  const { updateReady, setUpdateReady } = useUpdateActions();
  if (!updateReady || updateReady.forceUpdate) return null;

  const install = async () => {
    // A failure leaves the banner where it is; there is nothing more to say than the banner does.
    try {
      await launchUpdateInstaller(updateReady.installerPath);
      await exitApp();
    } catch {
      // ignored
    }
  };

  return (
    <div
      role="status"
      aria-live="polite"
      className="fixed inset-x-0 bottom-0 flex items-center justify-center gap-3 border-t border-[#91d5ff] bg-[#e6f7ff] px-5 py-2.5 text-[13px] text-[#0050b3]"
      style={{ zIndex: LAYERS.updateReadyBanner }}
    >
      <svg
        aria-hidden="true"
        viewBox="0 0 20 20"
        className="size-4 shrink-0"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
      >
        <circle cx="10" cy="10" r="7.5" />
        <path d="M10 9v4.5M10 6.3v.2" strokeLinecap="round" />
      </svg>
      <span className="min-w-0">{t('update.bgReady', { version: updateReady.version })}</span>
      <button
        type="button"
        onClick={() => void install()}
        className={`rounded-md px-3 py-1 text-[13px] font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-2`}
      >
        {t('update.bgReadyInstall')}
      </button>
      <button
        type="button"
        onClick={() => setUpdateReady(null)}
        className="rounded-md border border-[#91d5ff] bg-white px-3 py-1 text-[13px] text-[#0050b3] hover:bg-[#f0faff] focus-visible:ring-2 focus-visible:ring-brand focus-visible:outline-none"
      >
        {t('update.bgReadyDismiss')}
      </button>
    </div>
  );
}
