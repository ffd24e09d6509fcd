/**
 * Reads a version text as numbers: one leading "v"/"V" dropped, pieces split at ".", each piece cut
 * at its first non-digit. A piece without leading digits counts as 0, an empty text as [0].
 */
export function parseVersion(text: string): number[] {
  let s = text.trim();
  if (s.startsWith('v') || s.startsWith('V')) s = s.slice(1);
  if (s === '') return [0];
  return s.split('.').map((piece) => {
    const digits = /^\d+/.exec(piece);
    return digits ? Number.parseInt(digits[0], 10) : 0;
  });
}

/** True when `remote` is strictly greater than `local`; missing positions count as 0. */
export function isNewerVersion(remote: string, local: string): boolean {
  const a = parseVersion(remote);
  const b = parseVersion(local);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
