// Sends each tick's samples to the store without losing any it can keep: a batch the store could
// not take is kept and sent again, in order, ahead of the next tick's batch. Batches go one at a
// time, so the store receives them in tick order. Only a batch whose arguments were refused, or one
// older than a day, is dropped, and the user is told which happened.
import { errorText } from '../../native/error-text';
import type { DeviceSampleRow } from '../../native/records';

/** Ticks older than this are dropped from the resend queue (oldest first). */
export const MAX_PENDING_AGE_MS = 24 * 60 * 60 * 1000;

/** kept: sent again with the next tick; refused: its arguments were refused, dropped; expired: dropped after a day. */
export type SampleStoreFailureKind = 'kept' | 'refused' | 'expired';

export interface SampleStoreFailure {
  kind: SampleStoreFailureKind;
  /** The store's text (for an expired batch, the last one). */
  error: string;
}

/** The alert of each kind of failure. */
export const SAMPLE_STORE_FAILURE_KEYS = {
  kept: 'collect.sampleStoreFail',
  refused: 'collect.sampleStoreRefused',
  expired: 'collect.sampleStoreExpired',
} as const satisfies Record<SampleStoreFailureKind, string>;

export interface SampleSenderOptions {
  send: (samples: DeviceSampleRow[]) => Promise<unknown>;
  /** Called once per kind in a run of failures (a stored batch ends the run). */
  onFailure?: (failure: SampleStoreFailure) => void;
}

interface Batch {
  samples: DeviceSampleRow[];
  at: number;
}

/** A batch whose arguments the bridge refused would be refused again: it is not resent. */
export function isRefusedArguments(error: string): boolean {
  return error.startsWith('invalid args');
}

export class SampleSender {
  private readonly pending: Batch[] = [];
  private sending = false;
  /** The kinds of failure told since the last stored batch. */
  private readonly told = new Set<SampleStoreFailureKind>();
  private lastError = '';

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
    let expired = false;
    while (this.pending.length > floor && nowMs - this.pending[floor].at > MAX_PENDING_AGE_MS) {
      this.pending.splice(floor, 1);
      expired = true;
    }
    if (expired) this.tell('expired', this.lastError);
    void this.drain();
  }

  private tell(kind: SampleStoreFailureKind, error: string): void {
    if (this.told.has(kind)) return;
    this.told.add(kind);
    this.options.onFailure?.({ kind, error });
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
          this.told.clear();
        } catch (reason) {
          const error = errorText(reason);
          this.lastError = error;
          if (isRefusedArguments(error)) {
            this.pending.shift();
            this.tell('refused', error);
            continue;
          }
          // Kept for the next tick.
          this.tell('kept', error);
          return;
        }
      }
    } finally {
      this.sending = false;
    }
  }
}
