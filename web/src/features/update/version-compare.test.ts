import { describe, expect, it } from 'vitest';
import { pickReleaseNotes } from './release-notes';
import { isNewerVersion, parseVersion } from './version-compare';

describe('isNewerVersion', () => {
  it.each([
    ['0.1.10', '0.1.9', true],
    ['0.1.9', '0.1.10', false],
    ['0.1.3', 'V0.1.3', false],
    ['v1.2', '1.2.0', false],
    ['1.0.0-beta', '1.0.0', false],
    ['1.0.1', '1.0.1.0', false],
    ['1.0.1.1', '1.0.1', true],
    ['2', '1.9.9', true],
    ['abc', '0', false],
    ['abc', '0.0.1', false],
    ['  0.2.0 ', '0.1.3', true],
    ['', '0.0.0', false],
    ['1.-2', '1.0', false],
    ['1. 5', '1.0', false],
    ['vv1', '0.1', false],
    ['10.0', '9.99', true],
  ])('%j against %j: %s', (remote, local, newer) => {
    expect(isNewerVersion(remote, local)).toBe(newer);
  });

  it.each([
    ['', [0]],
    ['v', [0]],
    ['1.2.3-rc1', [1, 2, 3]],
    ['1..2', [1, 0, 2]],
    ['letters', [0]],
  ])('reads %j as %j', (text, numbers) => {
    expect(parseVersion(text)).toEqual(numbers);
  });
});

describe('pickReleaseNotes', () => {
  const none = { notes: null, notesZh: null, notesEn: null };
  it.each([
    ['en, only generic notes: shown as the Chinese candidate', { ...none, notes: 'Generic' }, 'en', '\n\nGeneric'],
    ['zh, only generic notes', { ...none, notes: 'Generic' }, 'zh', '\n\nGeneric'],
    ['zh, only English notes', { ...none, notesEn: 'English' }, 'zh', '\n\nEnglish'],
    ['en prefers the English notes', { notes: 'Generic', notesZh: '中文', notesEn: ' English ' }, 'en', '\n\nEnglish'],
    ['zh prefers notesZh over notes', { notes: 'Generic', notesZh: '中文', notesEn: 'English' }, 'zh', '\n\n中文'],
    ['blank notesZh falls back to notes', { notes: 'Generic', notesZh: '   ', notesEn: null }, 'zh', '\n\nGeneric'],
    ['nothing at all', none, 'en', ''],
    ['only white space', { notes: ' ', notesZh: '\n', notesEn: '\t' }, 'zh', ''],
  ] as const)('%s', (_, config, locale, expected) => {
    expect(pickReleaseNotes(config, locale)).toBe(expected);
  });
});
