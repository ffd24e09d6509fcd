// Placeholder until the Settings dialog lands. The props are the ones the page shell passes.
export interface SettingsButtonProps {
  demoPresentationMode: boolean;
  demoPreviewOpen: boolean;
  demoPreviewBusy: boolean;
  /** Only inside the application window. */
  onToggleDemoPreview?: () => void;
  collecting: boolean;
  onStopCollecting: () => Promise<void>;
  onAfterLiveClear: () => void;
  /** The interactive update check (the update feature's), settled when the check is over. */
  checkForUpdates: () => Promise<void>;
}

export function SettingsButton(_props: SettingsButtonProps) {
  return <div data-testid="settings-placeholder" />;
}
