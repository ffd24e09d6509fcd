/** What the page shell hands to the Settings button and on to its dialog. */
export interface SettingsShellProps {
  demoPresentationMode: boolean;
  demoPreviewOpen: boolean;
  /** The shell is loading the demo data set while the preview is on. */
  demoPreviewBusy: boolean;
  /** Only inside the application window; without it the preview section is not drawn. */
  onToggleDemoPreview?: () => void;
  collecting: boolean;
  onStopCollecting: () => Promise<void> | void;
  /** Called after the live samples were deleted. */
  onAfterLiveClear: () => void;
  /** The interactive update check (the update feature's), settled when the whole check is over. */
  checkForUpdates: () => Promise<void>;
}
