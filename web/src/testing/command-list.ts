// The command list that the native route table and the page are both checked against
// (src/command/commands.json), and the differences of one of the page's lists from it.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { ArgKind } from './fake/args';

export interface ListedCommand {
  name: string;
  /** `automation`: only window tests call it; the page has no function for it. */
  caller: 'page' | 'automation';
  run?: 'Inline' | 'Task';
  /** Argument keys in the order the dispatcher reads them, each with its kind. */
  args: Record<string, ArgKind>;
}

const FILE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/command/commands.json');

export function readCommandList(): ListedCommand[] {
  return (JSON.parse(readFileSync(FILE, 'utf8')) as { commands: ListedCommand[] }).commands;
}

/** The commands the page may call, by name. */
export function pageCommands(list: ListedCommand[] = readCommandList()): Map<string, ListedCommand> {
  return new Map(list.filter((c) => c.caller === 'page').map((c) => [c.name, c]));
}

/** Each name in only one of the page-side commands of the list and `names` (`what` says which list). */
export function nameDifferences(listed: Map<string, ListedCommand>, names: Iterable<string>, what: string): string[] {
  const found = new Set(names);
  return [
    ...[...listed.keys()]
      .filter((n) => !found.has(n))
      .map((n) => `\`${n}\` is listed for the page but missing from ${what}`),
    ...[...found].filter((n) => !listed.has(n)).map((n) => `\`${n}\` is in ${what} but not listed for the page`),
  ];
}

const argsText = (args: Record<string, string>) =>
  `(${Object.entries(args)
    .map(([key, kind]) => `${key}: ${kind}`)
    .join(', ')})`;

/** Each command whose argument keys, kinds or reading order in `specs` differ from the list's. */
export function argDifferences(
  listed: Map<string, ListedCommand>,
  specs: Record<string, Record<string, string>>,
  what: string,
): string[] {
  const faults = nameDifferences(listed, Object.keys(specs), what);
  for (const [name, spec] of Object.entries(specs)) {
    const entry = listed.get(name);
    if (entry && argsText(entry.args) !== argsText(spec)) {
      faults.push(`\`${name}\` takes ${argsText(spec)} in ${what} but is listed with ${argsText(entry.args)}`);
    }
  }
  return faults;
}
