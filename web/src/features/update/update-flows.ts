// The update flows of one page share one progress display and, on the native side, one installer
// file name, and the native side refuses a second download while one runs. This keeps them apart:
// the background poller skips its turn while a foreground check (start-up or Settings) runs, and
// every installer download waits for the one before it to end.

export class UpdateFlows {
  private foreground = 0;
  private downloads: Promise<unknown> = Promise.resolve();

  /** Marks a foreground check as running; call the returned function once it has ended. */
  beginForeground(): () => void {
    this.foreground++;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.foreground--;
    };
  }

  get foregroundRunning(): boolean {
    return this.foreground > 0;
  }

  /** Runs `download` once every download queued before it has settled. */
  exclusiveDownload<T>(download: () => Promise<T>): Promise<T> {
    const run = this.downloads.then(() => download());
    this.downloads = run.catch(() => {});
    return run;
  }
}
