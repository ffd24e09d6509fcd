import { describe, expect, it, vi } from 'vitest';
import type { DeviceSampleRow } from '../../native/records';
import { MAX_PENDING_AGE_MS, SampleSender } from './sample-sender';

const sample = (deviceId: string, recordedAt = '2025-03-07 09:05:00'): DeviceSampleRow => ({
  deviceId,
  incremental: 0,
  todayCount: 1,
  synced: false,
  speed: 0,
  recordedAt,
});

const settle = () => new Promise((r) => setTimeout(r, 0));

function setup(outcomes: (string | null)[]) {
  const sent: string[][] = [];
  const failures: string[] = [];
  const sender = new SampleSender({
    send: async (samples) => {
      sent.push(samples.map((s) => s.deviceId));
      const outcome = outcomes.shift() ?? null;
      if (outcome !== null) throw outcome;
    },
    onFailure: ({ kind, error }) => failures.push(`${kind}: ${error}`),
  });
  return { sender, sent, failures };
}

describe('the sample sender', () => {
  it('resends a failed tick ahead of the next one, and alerts once per run of failures', async () => {
    const { sender, sent, failures } = setup([null, 'database is locked', 'disk I/O error', null, null, 'busy']);
    sender.submit([sample('t1')], 0);
    await settle();
    sender.submit([sample('t2')], 60_000);
    await settle();
    sender.submit([sample('t3')], 120_000);
    await settle();
    sender.submit([sample('t4')], 180_000);
    await settle();

    expect(sent).toEqual([['t1'], ['t2'], ['t2'], ['t2'], ['t3'], ['t4']]);
    expect(failures).toEqual(['kept: database is locked', 'kept: busy']);
    expect(sender.pendingBatches).toEqual([[sample('t4')]]);
  });

  it('drops a batch whose arguments were refused, says so even after a kept one, and sends the rest', async () => {
    const refused = 'invalid args `samples` for command `append_device_samples`: x';
    const { sender, sent, failures } = setup(['database is locked', refused, null, refused, refused]);
    sender.submit([sample('t1')], 0);
    await settle();
    sender.submit([sample('t2')], 60_000);
    await settle();
    expect(sent).toEqual([['t1'], ['t1'], ['t2']]);
    expect(failures).toEqual(['kept: database is locked', `refused: ${refused}`]);
    expect(sender.pendingBatches).toEqual([]);

    // A new run of failures is told again, once.
    sender.submit([sample('t3')], 120_000);
    await settle();
    sender.submit([sample('t4')], 180_000);
    await settle();
    expect(failures.slice(2)).toEqual([`refused: ${refused}`]);
    expect(sender.pendingBatches).toEqual([]);
  });

  it('sends one batch at a time, in tick order', async () => {
    let release!: () => void;
    const sent: string[] = [];
    const sender = new SampleSender({
      send: (samples) => {
        sent.push(samples[0].deviceId);
        return sent.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      },
    });
    sender.submit([sample('t1')], 0);
    sender.submit([sample('t2')], 1);
    await settle();
    expect(sent).toEqual(['t1']);
    release();
    await settle();
    expect(sent).toEqual(['t1', 't2']);
  });

  it('keeps at most a day of ticks, dropping the oldest, and says that they were dropped', async () => {
    const { sender, failures } = setup(['down', 'down', 'down', 'still down']);
    sender.submit([sample('old')], 0);
    await settle();
    sender.submit([sample('mid')], MAX_PENDING_AGE_MS);
    await settle();
    expect(failures).toEqual(['kept: down']);
    sender.submit([sample('new')], MAX_PENDING_AGE_MS + 1);
    await settle();
    expect(sender.pendingBatches.map((b) => b[0].deviceId)).toEqual(['mid', 'new']);
    expect(failures).toEqual(['kept: down', 'expired: down']);
    sender.submit([sample('newer')], 2 * MAX_PENDING_AGE_MS + 1);
    await settle();
    expect(sender.pendingBatches.map((b) => b[0].deviceId)).toEqual(['new', 'newer']);
    expect(failures).toEqual(['kept: down', 'expired: down']);
  });

  it('sends nothing for an empty tick with nothing waiting', async () => {
    const send = vi.fn(async () => {});
    new SampleSender({ send }).submit([], 0);
    await settle();
    expect(send).not.toHaveBeenCalled();
  });
});
