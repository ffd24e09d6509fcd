import { describe, expect, it } from 'vitest';
import { translate, type Translate } from '../../i18n';
import type { BleDebugLogEntry, ConnectionMetricsReport } from '../../native/records';
import {
  appendCapped,
  displayColumns,
  formatBleLogLine,
  formatConnectionMetrics,
  isCounterAdvert,
  matchesDeviceIdQuery,
  MAX_LOG_ENTRIES,
  shownLines,
  toLogRecord,
  visibleRange,
} from './log-format';

const entry = (fields: Partial<BleDebugLogEntry> = {}): BleDebugLogEntry => ({
  iso: '2025-03-07 09:05:00',
  trace: 'mfg_data',
  id: 'aa:bb:cc:dd:ee:01',
  localName: 'VelmoriCounter-1',
  rssi: -58,
  detail: 'Velmori CID 0x07D7 | 类型=0x01 固件=0x0A 日期=20250307 当天圈数=300 广播增量=12',
  ...fields,
});

describe('formatBleLogLine', () => {
  it.each([
    [
      'a counter advertisement',
      entry(),
      '[2025-03-07 09:05:00] mfg_data       aa:bb:cc:dd:ee:01 VelmoriCounter-1 RSSI:-58 | Velmori CID 0x07D7 | 类型=0x01 固件=0x0A 日期=20250307 当天圈数=300 广播增量=12',
    ],
    [
      'no name, no reading, a blank detail',
      entry({ trace: 'updated', localName: null, rssi: null, detail: '   ' }),
      '[2025-03-07 09:05:00] updated        aa:bb:cc:dd:ee:01 — RSSI:—',
    ],
    [
      'a trace of 14 characters and more, a detail kept untrimmed',
      entry({ trace: 'scan_stop_req_x', id: '—', localName: null, rssi: null, detail: ' 停止 ' }),
      '[2025-03-07 09:05:00] scan_stop_req_x — — RSSI:— |  停止 ',
    ],
    [
      'a null detail',
      entry({ trace: 'scan_start', detail: null, rssi: 0 }),
      '[2025-03-07 09:05:00] scan_start     aa:bb:cc:dd:ee:01 VelmoriCounter-1 RSSI:0',
    ],
  ])('%s', (_, e, line) => {
    expect(formatBleLogLine(e)).toBe(line);
  });
});

describe('isCounterAdvert', () => {
  it.each([
    [{ localName: 'VelmoriCounter' }, true],
    [{ localName: 'velmoricounter-1', trace: 'updated' }, false],
    [{ localName: null, detail: 'Velmori CID 0x07D7 | …' }, true],
    [{ localName: null, detail: 'payload 0x07d7 seen' }, true],
    [{ localName: null, detail: 'velmori cid' }, true],
    [{ localName: null, trace: 'updated', detail: 'Velmori CID 0x07D7' }, false],
    [{ localName: 'Phone', detail: 'mfg CID 0x004C (8 bytes, 非 Velmori)' }, false],
    [{ localName: null, detail: null }, false],
  ] as const)('%j: %s', (fields, expected) => {
    expect(isCounterAdvert(entry(fields))).toBe(expected);
  });
});

describe('matchesDeviceIdQuery', () => {
  it.each([
    ['aa:bb:cc:dd:ee:01', '', true],
    ['aa:bb:cc:dd:ee:01', '   ', true],
    ['—', 'aa', false],
    ['aa:bb:cc:dd:ee:01', 'EE01', true],
    ['aa:bb:cc:dd:ee:01', 'dd-ee', true],
    ['aa:bb:cc:dd:ee:01', ' CC:DD ', true],
    ['aa:bb:cc:dd:ee:01', 'ee:02', false],
    // Nothing hex-like is left of "xyz": the plain substring test decides.
    ['dev-xyz-1', 'XYZ', true],
    ['aa:bb:cc:dd:ee:01', 'xyz', false],
    ['aa:bb:cc:dd:ee:01', ':', true],
    ['aa:bb:cc:dd:ee:01', '::', false],
  ])('%s with %j: %s', (id, q, expected) => {
    expect(matchesDeviceIdQuery(id, q)).toBe(expected);
  });
});

describe('the buffer and its filters', () => {
  it('drops the oldest entry on the 2,501st and keeps exactly 2,500 in arrival order', () => {
    const first = Array.from({ length: MAX_LOG_ENTRIES }, (_, i) => i);
    const next = appendCapped(first, [MAX_LOG_ENTRIES]);
    expect(next).toHaveLength(MAX_LOG_ENTRIES);
    expect(next[0]).toBe(1);
    expect(next.at(-1)).toBe(MAX_LOG_ENTRIES);
    expect(appendCapped([1, 2], [3, 4, 5], 3)).toEqual([3, 4, 5]);
  });

  const A = 'aa:bb:cc:dd:ee:01';
  const B = 'aa:bb:cc:dd:ee:02';
  const PHONE = '11:22:33:44:55:66';
  const records = [
    entry({ trace: 'scan_start', id: '—', localName: null, rssi: null, detail: null }),
    entry({ trace: 'discovered', id: A, localName: null, detail: null }),
    entry({ id: A, localName: null }),
    entry({ trace: 'updated', id: B, localName: 'VelmoriCounter-B', detail: null }),
    entry({ trace: 'mfg_data', id: PHONE, localName: 'Phone', detail: 'mfg CID 0x004C (8 bytes, 非 Velmori)' }),
  ].map(toLogRecord);
  const ids = (lines: string[]) => lines.map((l) => l.replace(/^\[[^\]]*\] \S+\s+/, '').split(' ')[0]);

  it.each([
    ['no filter', false, '', ['—', A, A, B, PHONE]],
    ['counters only: every line of a counter, none without a device', true, '', [A, A, B]],
    ['device id', false, 'EE:02', [B]],
    ['both', true, '11:22', []],
  ])('%s', (_, devicesOnly, query, expected) => {
    expect(ids(shownLines(records, devicesOnly, query))).toEqual(expected);
  });

  it('forgets a counter whose only counter line has left the buffer', () => {
    const rest = records.filter((r) => !(r.entry.id === A && r.entry.trace === 'mfg_data'));
    expect(ids(shownLines(rest, true, ''))).toEqual([B]);
  });
});

describe('the drawn part of the log', () => {
  it.each([
    ['no layout yet: every line', 2500, 0, 0, { first: 0, end: 2500 }],
    ['at the end of 2,500 lines, 30 in view', 2500, 2500 * 16 - 480, 480, { first: 2460, end: 2500 }],
    ['at the top', 2500, 0, 480, { first: 0, end: 40 }],
    ['in the middle, a line cut at the top', 2500, 1000 * 16 + 8, 480, { first: 990, end: 1041 }],
    ['fewer lines than fit', 5, 0, 480, { first: 0, end: 5 }],
    ['scrolled past the end of a log that shrank', 5, 40000, 480, { first: 5, end: 5 }],
  ])('%s', (_, total, top, viewport, range) => {
    expect(visibleRange(total, top, viewport, 16)).toEqual(range);
  });

  it.each([
    ['ascii', 'aa:bb RSSI:-58', 14],
    ['Chinese takes two columns a character', '类型=0x01 当天圈数=300', 22],
    ['full-width punctuation', '（保持连接）', 12],
    ['an emoji outside the BMP', 'x🐹', 3],
  ])('%s', (_, line, cols) => {
    expect(displayColumns(line)).toBe(cols);
  });
});

describe('formatConnectionMetrics', () => {
  const t: Translate = (key, values) => translate('en', key, values);
  const report = (fields: Partial<ConnectionMetricsReport>): ConnectionMetricsReport => ({
    gattSampleCount: 0,
    initSampleCount: 0,
    avgResolveMs: 0,
    avgConnectMs: 0,
    avgDiscoverMs: 0,
    avgSetupMs: 0,
    avgGattTotalMs: 0,
    p95GattTotalMs: 0,
    avgInitTotalMs: null,
    discoverSkipRatePct: 0,
    ...fields,
  });

  it.each([
    ['no samples (also the busy reply)', report({}), t('ble.metricsNoSamples')],
    [
      'initialisations only',
      report({ initSampleCount: 3, avgInitTotalMs: 812 }),
      'GATT 0 samples: resolve 0 ms · connect 0 ms · discover 0 ms · setup 0 ms · avg total 0 ms · P95 0 ms · skip discover 0% | init avg 812 ms (3 samples)',
    ],
    [
      'GATT samples without initialisations',
      report({
        gattSampleCount: 4,
        avgResolveMs: 2,
        avgConnectMs: 310,
        avgDiscoverMs: 45,
        avgSetupMs: 20,
        avgGattTotalMs: 377,
        p95GattTotalMs: 512,
        discoverSkipRatePct: 75,
      }),
      'GATT 4 samples: resolve 2 ms · connect 310 ms · discover 45 ms · setup 20 ms · avg total 377 ms · P95 512 ms · skip discover 75%',
    ],
  ])('%s', (_, r, text) => {
    expect(formatConnectionMetrics(r, t)).toBe(text);
  });
});
