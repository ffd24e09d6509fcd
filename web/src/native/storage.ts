// The page keeps exactly two things in local storage; both go on a factory reset. Local storage may
// be missing or throw (private modes, a full quota): every access here swallows that.

export const LOCALE_STORAGE_KEY = 'tallymere.locale';
export const BLE_LOG_HISTORY_STORAGE_KEY = 'velmori-tallymere.ble-log-device-id-history';

export const STORED_UI_PREF_KEYS = [LOCALE_STORAGE_KEY, BLE_LOG_HISTORY_STORAGE_KEY] as const;

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // The value then lives only as long as the page.
  }
}

export function removeStored(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Nothing to undo.
  }
}
