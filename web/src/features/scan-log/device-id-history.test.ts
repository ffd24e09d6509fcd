import { afterEach, describe, expect, it, vi } from 'vitest';
import { BLE_LOG_HISTORY_STORAGE_KEY } from '../../native/storage';
import {
  addDeviceIdToHistory,
  clearDeviceIdHistory,
  loadDeviceIdHistory,
  removeDeviceIdFromHistory,
} from './device-id-history';

const stored = () => JSON.parse(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY) ?? 'null');

describe('the device-id history', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['absent', null, []],
    ['empty', '', []],
    ['not JSON', '{oops', []],
    ['not an array', '{"a":1}', []],
    [
      'numbers and blanks skipped, first five kept',
      '[1,"  ","a1","b2",null,"c3","d4","e5","f6"]',
      ['a1', 'b2', 'c3', 'd4', 'e5'],
    ],
  ])('loads %s as %j', (_, raw, list) => {
    if (raw !== null) localStorage.setItem(BLE_LOG_HISTORY_STORAGE_KEY, raw);
    expect(loadDeviceIdHistory()).toEqual(list);
  });

  it.each([
    ['a new id goes first', ['aa:01'], ' bb:02 ', ['bb:02', 'aa:01']],
    ['a sixth id drops the oldest', ['e', 'd', 'c', 'b', 'a'], 'f', ['f', 'e', 'd', 'c', 'b']],
    [
      'the same id with other separators and case moves to the front as typed',
      ['aa:01', 'AABBCC'],
      'aa-bb-cc',
      ['aa-bb-cc', 'aa:01'],
    ],
  ])('add: %s', (_, list, text, expected) => {
    expect(addDeviceIdToHistory(text, list)).toEqual(expected);
    expect(stored()).toEqual(expected);
  });

  it('adds nothing and saves nothing for a blank text', () => {
    const list = ['aa'];
    expect(addDeviceIdToHistory('   ', list)).toBe(list);
    expect(localStorage.getItem(BLE_LOG_HISTORY_STORAGE_KEY)).toBeNull();
  });

  it('removes every entry of the same hex form, and clears', () => {
    expect(removeDeviceIdFromHistory('AA:BB', ['aabb', 'cc', 'aa-bb'])).toEqual(['cc']);
    expect(stored()).toEqual(['cc']);
    expect(clearDeviceIdHistory()).toEqual([]);
    expect(stored()).toEqual([]);
  });

  it('never fails when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(loadDeviceIdHistory()).toEqual([]);
    expect(addDeviceIdToHistory('aa', [])).toEqual(['aa']);
  });
});
