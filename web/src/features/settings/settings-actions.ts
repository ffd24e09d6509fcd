import type { Translate } from '../../i18n';
import { clearAllDevices } from '../../native/commands';
import { errorText } from '../../native/error-text';
import type { AppDialogValue } from '../../ui/AppDialogProvider';
import { removeStored, STORED_UI_PREF_KEYS } from '../../native/storage';

export interface ClearAllDataOptions {
  t: Translate;
  confirm: AppDialogValue['confirm'];
  alert: AppDialogValue['alert'];
  onAfterLiveClear: () => void;
}

/** Asks, then deletes the live samples and the hidden list; true when they were deleted. */
export async function clearAllData({ t, confirm, alert, onAfterLiveClear }: ClearAllDataOptions): Promise<boolean> {
  if (!(await confirm(t('export.confirmClearLive')))) return false;
  try {
    await clearAllDevices();
  } catch (e) {
    await alert(t('export.alertClearFail', { error: errorText(e) }));
    return false;
  }
  onAfterLiveClear();
  return true;
}

/** Forgets the page's own preferences (language, scan-log id history). */
export function clearStoredUiPrefs(): void {
  for (const key of STORED_UI_PREF_KEYS) removeStored(key);
}
