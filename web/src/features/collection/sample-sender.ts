// Sends each tick's samples to the store without losing any: a batch the store could not take is
// kept and sent again, in order, ahead of the next tick's batch. Batches go one at a time, so the
// store receives them in tick order.
import type { DeviceSampleRow } from '../../native/records';

/** Ticks older than this are dropped from the resend queue (oldest first). */
export const MAX_PENDING_AGE_MS = 24 * 60 * 60 * 1000;

export interface SampleSenderOptions {
  send: (samples: DeviceSampleRow[]) => Promise<unknown>;
  /** Called once at the first failure of a run of failures, with the store's text. */
  onFailure?: (error: string) => void;
}

interface Batch {
  samples: DeviceSampleRow[];
  at: number;
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** A batch whose arguments the bridge refused would be refused again: it is not resent. */
export function isRefusedArguments(error: string): boolean {
  return error.startsWith('invalid args');
}

export class SampleSender {
  private readonly pending: Batch[] = [];
  private sending = false;
  private failing = false;

  constructor(private readonly options: SampleSenderOptions) {}

  /** Batches waiting to be stored, oldest first (the one under way included). */
  get pendingBatches(): readonly DeviceSampleRow[][] {
    return this.pending.map((b) => b.samples);
  }

  /** Queues one tick's samples (an empty list queues nothing) and sends whatever is waiting. */
  submit(samples: DeviceSampleRow[], nowMs: number = Date.now()): void {
    if (samples.length > 0) this.pending.push({ samples, at: nowMs });
    // Never drop the batch under way: it is still pending[0] while it is sent.
    const floor = this.sending ? 1 : 0;
    while (this.pending.length > floor && nowMs - this.pending[floor].at > MAX_PENDING_AGE_MS) {
      this.pending.splice(floor, 1);
    }
    void this.drain();
  }

  private async drain(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      while (this.pending.length > 0) {
        const batch = this.pending[0];
        try {
          await this.options.send(batch.samples);
          this.pending.shift();
          this.failing = false;
        } catch (reason) {
          const error = errorText(reason);
          if (!this.failing) {
            this.failing = true;
            this.options.onFailure?.(error);
          }
          if (isRefusedArguments(error)) {
            this.pending.shift();
            continue;
          }
          // Kept for the next tick.
          return;
        }
      }
    } finally {
      this.sending = false;
    }
  }
}
