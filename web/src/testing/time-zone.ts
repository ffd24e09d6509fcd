import { afterEach, beforeEach } from 'vitest';

/** Runs the tests of the enclosing describe block in a time zone of their own (Node reads TZ live). */
export function useTimeZone(zone: string): void {
  let saved: string | undefined;
  beforeEach(() => {
    saved = process.env.TZ;
    process.env.TZ = zone;
  });
  afterEach(() => {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  });
}
