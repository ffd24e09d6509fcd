// The commands' argument checks as the native dispatcher makes them, and the types that tie each
// owner module's argument specs and handlers to `NativeCommands`.
import type { CommandArgs, CommandName, CommandResult } from '../../native/commands';
import { describeValue } from './support';

/** The native argument kinds: Text, Boolean and Value are required; the Opt kinds take absent or null as none. */
export type ArgKind = 'Text' | 'Boolean' | 'Value' | 'OptText' | 'OptTextList' | 'OptInteger';

/** A command's argument keys, in the order the dispatcher reads them (the first fault is reported). */
export type ArgSpec<C extends CommandName> = { [K in keyof CommandArgs<C>]-?: ArgKind };
export type ArgSpecs<C extends CommandName = CommandName> = { [K in C]: ArgSpec<K> };

/** A command's in-memory behaviour: its arguments have passed the check; a throw is its failure text. */
export type Handler<C extends CommandName> = (args: CommandArgs<C>) => CommandResult<C> | Promise<CommandResult<C>>;
export type Handlers<C extends CommandName = CommandName> = { [K in C]: Handler<K> };

/** The dispatcher's invalid-arguments text for the first argument of `args` that `spec` refuses. */
export function checkArgs(cmd: string, spec: Record<string, ArgKind>, args: Record<string, unknown>): string | null {
  for (const [key, kind] of Object.entries(spec)) {
    const value = args[key];
    const invalid = (why: string) => `invalid args \`${key}\` for command \`${cmd}\`: ${why}`;
    const present = Object.prototype.hasOwnProperty.call(args, key);
    if (kind === 'OptText' || kind === 'OptTextList' || kind === 'OptInteger') {
      if (!present || value === null) continue;
      if (kind === 'OptText' && typeof value !== 'string') {
        return invalid(`invalid type: ${describeValue(value)}, expected a string`);
      }
      if (kind === 'OptTextList' && !(Array.isArray(value) && value.every((v) => typeof v === 'string'))) {
        return invalid(`invalid type: ${describeValue(value)}, expected a sequence`);
      }
      if (kind === 'OptInteger' && !Number.isInteger(value)) {
        return invalid(`invalid type: ${describeValue(value)}, expected a non-negative i64`);
      }
      if (kind === 'OptInteger' && typeof value === 'number' && value < 0) {
        return invalid(`invalid value: integer \`${value}\`, expected a non-negative i64`);
      }
      continue;
    }
    if (!present) return invalid(`command ${cmd} missing required key ${key}`);
    if (kind === 'Text' && typeof value !== 'string') {
      return invalid(`invalid type: ${describeValue(value)}, expected a string`);
    }
    if (kind === 'Boolean' && typeof value !== 'boolean') {
      return invalid(`invalid type: ${describeValue(value)}, expected a boolean`);
    }
  }
  return null;
}
