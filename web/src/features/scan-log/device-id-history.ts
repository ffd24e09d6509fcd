// The last device ids typed into the scan log's filter, newest first, in local storage. None of
// these fail: without storage the list is empty and saving is skipped.
import { BLE_LOG_HISTORY_STORAGE_KEY, readStored, writeStored } from '../../native/storage';
import { hexNormalize } from './log-format';

export const MAX_HISTORY = 5;

export function loadDeviceIdHistory(): string[] {
  const raw = readStored(BLE_LOG_HISTORY_STORAGE_KEY);
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((v): v is string => typeof v === 'string' && v.trim() !== '').slice(0, MAX_HISTORY);
}

function save(list: string[]): string[] {
  const kept = list.slice(0, MAX_HISTORY);
  writeStored(BLE_LOG_HISTORY_STORAGE_KEY, JSON.stringify(kept));
  return kept;
}

/** Puts the trimmed text first; an entry that differs only in separators and case gives way. */
export function addDeviceIdToHistory(text: string, list: readonly string[]): string[] {
  const value = text.trim();
  if (value === '') return list as string[];
  const key = hexNormalize(value);
  return save([value, ...list.filter((e) => hexNormalize(e) !== key)]);
}

export function removeDeviceIdFromHistory(text: string, list: readonly string[]): string[] {
  const key = hexNormalize(text);
  return save(list.filter((e) => hexNormalize(e) !== key));
}

export function clearDeviceIdHistory(): string[] {
  return save([]);
}
