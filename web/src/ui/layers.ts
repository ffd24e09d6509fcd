// Stacking levels of the page's overlays, from the top. Equal levels stack in the order their layers
// are attached to the body: a queued dialog opened over the scan log window lies above it.
export const LAYERS = {
  /** The modal download of a mandatory update: above everything, the dialogs included. */
  updateDownloadModal: 10001,
  /** The queued alert and confirm dialogs. */
  appDialog: 10000,
  /** The BLE scan log window. */
  scanLogWindow: 10000,
  /** The thin download progress bar at the bottom of the window. */
  updateDownloadBar: 9999,
  /** The "update ready" banner. */
  updateReadyBanner: 9998,
  /** The Settings dialog. */
  settingsDialog: 1200,
  /** Toasts of the devices table. */
  toast: 100,
  /** The calendar and device pickers of the filters. */
  filterDialog: 80,
} as const;

export type LayerName = keyof typeof LAYERS;
