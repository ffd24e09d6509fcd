// Commands reject with the shell's text, other failures with an Error or anything at all; the page
// shows each in "{error}" placeholders, so it is made a plain string the same way everywhere.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
