import { describe, expect, it } from 'vitest';
import { translate, type Translate } from '../../i18n';
import {
  countText,
  isSilentFlashFailure,
  rssiTier,
  signalText,
  signalTooltip,
  speedText,
  validateDeviceName,
} from './device-format';

const t: Translate = (key, values) => translate('en', key, values);
const zh: Translate = (key, values) => translate('zh', key, values);
const N = '\u202f';

describe('cell texts', () => {
  it.each([
    [-62, 'strong', `-62${N}dBm`, 'RSSI -62 dBm (≥ -62 strong)'],
    [-40, 'strong', `-40${N}dBm`, 'RSSI -40 dBm (≥ -62 strong)'],
    [-63, 'weak', `-63${N}dBm`, 'RSSI -63 dBm (-78≤RSSI<-62 moderate)'],
    [-78, 'weak', `-78${N}dBm`, 'RSSI -78 dBm (-78≤RSSI<-62 moderate)'],
    [-79, 'poor', `-79${N}dBm`, 'RSSI -79 dBm (< -78 weak)'],
    [null, 'poor', '—', 'No RSSI reading'],
  ] as const)('signal %s: tier %s, text %j, tooltip %j', (rssi, tier, text, tooltip) => {
    expect(rssiTier(rssi)).toBe(tier);
    expect(signalText(rssi)).toBe(text);
    expect(signalTooltip(t, rssi)).toBe(tooltip);
  });

  it('fills the Chinese signal tooltip with the same thresholds', () => {
    expect(signalTooltip(zh, -70)).toBe('RSSI -70 dBm（-78 dBm ≤ RSSI < -62 dBm，弱）');
  });

  it.each([
    [2.25, `2.3${N}laps/min`],
    [1.45, `1.5${N}laps/min`],
    [29 / 20, `1.5${N}laps/min`],
    [2.24, `2.2${N}laps/min`],
    [0, `0.0${N}laps/min`],
    [-1, `0.0${N}laps/min`],
    [12, `12.0${N}laps/min`],
    [null, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('speed %s shows %j', (speed, text) => {
    expect(speedText(t, speed as number | null)).toBe(text);
  });

  it.each([
    [-5, '0'],
    [0, '0'],
    [300, '300'],
    [Number.NaN, '0'],
  ])('count %s shows %s', (value, text) => {
    expect(countText(value)).toBe(text);
  });
});

describe('validateDeviceName', () => {
  const chinese12 = '跑轮计数器一号二号三号四号'.slice(0, 12);
  const emoji12 = '🐹'.repeat(12);
  it.each([
    ['  Wheel 1  ', { ok: true, value: 'Wheel 1' }],
    [chinese12, { ok: true, value: chinese12 }],
    [emoji12, { ok: true, value: emoji12 }],
    ['🐹'.repeat(13), { ok: false, kind: 'TOO_LONG', max: 12 }],
    ['abcdefghijklm', { ok: false, kind: 'TOO_LONG', max: 12 }],
    ['', { ok: false, kind: 'EMPTY' }],
    ['    ', { ok: false, kind: 'EMPTY' }],
    ['a/b', { ok: false, kind: 'SLASH' }],
    // The slash rule comes before the length rule.
    ['abcdefghijklm/', { ok: false, kind: 'SLASH' }],
  ])('%j gives %j', (text, result) => {
    expect(validateDeviceName(text)).toEqual(result);
  });

  it('counts code points, not UTF-16 units', () => {
    expect(emoji12.length).toBe(24);
    expect(chinese12).toHaveLength(12);
  });
});

describe('isSilentFlashFailure', () => {
  it.each([
    ['等待设备应答超时：20 秒内未收到 flashledOK。', true],
    ['GATT timeout', true],
    ['Operation TIMED OUT', true],
    ['request timedout', true],
    ['timed \t out', true],
    ['连接设备失败（请靠近设备并保持广播）：disconnected', false],
    ['time out', false],
  ])('%j: %s', (text, silent) => {
    expect(isSilentFlashFailure(text)).toBe(silent);
  });
});
