import { describe, expect, it } from 'vitest';
import { argDifferences, nameDifferences, pageCommands, type ListedCommand } from './command-list';

const LIST: ListedCommand[] = [
  { name: 'get_dir', caller: 'automation', args: {} },
  { name: 'get_thing', caller: 'page', run: 'Inline', args: {} },
  { name: 'set_thing', caller: 'page', args: { id: 'Text', after: 'OptInteger' } },
];

// A planted difference of each sort is reported once, by its command.
describe('the differences from the command list', () => {
  const listed = pageCommands(LIST);

  it.each<[string, string[], string]>([
    ['a page name missing', ['get_thing'], '`set_thing` is listed for the page but missing from NAMES'],
    ['a name not listed', ['get_thing', 'set_thing', 'new'], '`new` is in NAMES but not listed for the page'],
    [
      'an automation command',
      ['get_thing', 'set_thing', 'get_dir'],
      '`get_dir` is in NAMES but not listed for the page',
    ],
  ])('%s', (_, names, fault) => {
    expect(nameDifferences(listed, names, 'NAMES')).toEqual([fault]);
  });

  it.each<[string, Record<string, string>, string]>([
    ['a kind changed', { id: 'Text', after: 'OptText' }, '(id: Text, after: OptText)'],
    ['the reading order swapped', { after: 'OptInteger', id: 'Text' }, '(after: OptInteger, id: Text)'],
    ['a key missing', { id: 'Text' }, '(id: Text)'],
  ])('%s', (_, spec, taken) => {
    expect(argDifferences(listed, { get_thing: {}, set_thing: spec }, 'SPECS')).toEqual([
      `\`set_thing\` takes ${taken} in SPECS but is listed with (id: Text, after: OptInteger)`,
    ]);
  });

  it('finds none where the lists agree', () => {
    expect(nameDifferences(listed, ['set_thing', 'get_thing'], 'NAMES')).toEqual([]);
    const specs = { get_thing: {}, set_thing: { id: 'Text', after: 'OptInteger' } };
    expect(argDifferences(listed, specs, 'SPECS')).toEqual([]);
  });
});
