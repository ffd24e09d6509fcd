// Off-schedule sampling ticks: a device seen for the first time gets its first row without waiting
// for the timer. Every tick stores a row for every collected device, so a stream of new addresses
// (anyone nearby can advertise them) would multiply the stored rows; such ticks therefore run at
// most once per OFF_SCHEDULE_GAP_MS. A request inside the gap is put off to its end, and every
// device first seen meanwhile gets its first row in that one tick.

/** Shortest time between two off-schedule ticks. */
export const OFF_SCHEDULE_GAP_MS = 10_000;

export interface OffScheduleTicksOptions {
  /** Runs the tick when there is still a reason to; false when it had nothing to do. */
  tick: () => boolean;
  /** Epoch milliseconds. */
  now?: () => number;
}

export class OffScheduleTicks {
  private lastAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly now: () => number;

  constructor(private readonly options: OffScheduleTicksOptions) {
    this.now = options.now ?? Date.now;
  }

  /** Whether a tick is put off to the end of the gap. */
  get pending(): boolean {
    return this.timer !== null;
  }

  /** A tick now, or at the end of the gap after the last one; requests meanwhile join it. */
  request(): void {
    if (this.timer !== null) return;
    const wait = this.lastAt + OFF_SCHEDULE_GAP_MS - this.now();
    if (wait <= 0) {
      this.fire();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, wait);
  }

  /** Forgets the last tick and drops one put off (a run starts or ends). */
  reset(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.lastAt = -Infinity;
  }

  private fire(): void {
    if (this.options.tick()) this.lastAt = this.now();
  }
}
