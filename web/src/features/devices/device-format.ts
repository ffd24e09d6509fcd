// Pure helpers of the devices table: cell texts, the signal tiers and the name rules.
import type { Translate } from '../../i18n';

/** A narrow no-break space: keeps a number and its unit on one line. */
export const NNBSP = '\u202f';

/** Longest device name the counters take, in Unicode scalar values. */
export const MAX_NAME_CHARS = 12;

export const RSSI_STRONG_MIN = -62;
export const RSSI_WEAK_MIN = -78;

export type RssiTier = 'strong' | 'weak' | 'poor';

export function rssiTier(rssi: number | null | undefined): RssiTier {
  if (rssi === null || rssi === undefined || !Number.isFinite(rssi)) return 'poor';
  if (rssi >= RSSI_STRONG_MIN) return 'strong';
  if (rssi >= RSSI_WEAK_MIN) return 'weak';
  return 'poor';
}

export function signalText(rssi: number | null | undefined): string {
  return rssi === null || rssi === undefined || !Number.isFinite(rssi) ? '—' : `${rssi}${NNBSP}dBm`;
}

export function signalTooltip(t: Translate, rssi: number | null | undefined): string {
  if (rssi === null || rssi === undefined || !Number.isFinite(rssi)) return t('signal.noRssi');
  switch (rssiTier(rssi)) {
    case 'strong':
      return t('signal.rssiStrongTpl', { rssi, th: RSSI_STRONG_MIN });
    case 'weak':
      return t('signal.rssiWeakTpl', { rssi, lo: RSSI_WEAK_MIN, hi: RSSI_STRONG_MIN });
    default:
      return t('signal.rssiPoorTpl', { rssi, th: RSSI_WEAK_MIN });
  }
}

/** A lap count as shown: never below 0. */
export function countText(value: number): string {
  return String(Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : 0);
}

/**
 * One decimal, a half rounding up. Speeds are quotients like 29 / 20 whose binary value lies a hair
 * below the decimal half, so the product is rounded to 12 significant digits before the last step.
 */
export function oneDecimal(value: number): string {
  const tenths = Math.round(Number((value * 10).toPrecision(12)));
  return (tenths / 10).toFixed(1);
}

export function speedText(t: Translate, speed: number | null | undefined): string {
  if (typeof speed !== 'number' || !Number.isFinite(speed)) return '—';
  return `${oneDecimal(Math.max(0, speed))}${NNBSP}${t('devices.speedLapsMin')}`;
}

export function updatedText(updatedAt: string | null | undefined): string {
  return updatedAt ?? '—';
}

export type NameCheck =
  { ok: true; value: string } | { ok: false; kind: 'EMPTY' | 'SLASH' } | { ok: false; kind: 'TOO_LONG'; max: number };

/** The counter's name rules, in the order the device link checks them. */
export function validateDeviceName(text: string): NameCheck {
  const value = text.trim();
  if (value === '') return { ok: false, kind: 'EMPTY' };
  if (value.includes('/')) return { ok: false, kind: 'SLASH' };
  // Code points, not UTF-16 units: an emoji outside the BMP counts once.
  if ([...value].length > MAX_NAME_CHARS) return { ok: false, kind: 'TOO_LONG', max: MAX_NAME_CHARS };
  return { ok: true, value };
}

export function nameCheckMessage(t: Translate, check: Exclude<NameCheck, { ok: true }>): string {
  switch (check.kind) {
    case 'EMPTY':
      return t('devices.name.empty');
    case 'SLASH':
      return t('devices.name.slash');
    case 'TOO_LONG':
      return t('devices.name.longTpl', { max: check.max });
  }
}

const TIME_OUT = /timeout|timed\s*out/i;

/** A flash whose counter never answered is no failure worth an alert. */
export function isSilentFlashFailure(text: string): boolean {
  return text.includes('等待设备应答超时') || TIME_OUT.test(text);
}
