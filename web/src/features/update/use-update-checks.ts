// Placeholder until the update client lands.

/** The start-up check and the background poller with its mandatory-update handler; App calls it once. */
export function useAppUpdateChecks(): void {}

/** The interactive check that the Settings dialog runs; settles when the check is over. */
export function useInteractiveUpdateCheck(): () => Promise<void> {
  return noCheck;
}

async function noCheck(): Promise<void> {}
