/** null hides the display; -1 is a download of unknown size; otherwise a percentage. */
export type DownloadProgress = number | null;

export type SetDownloadProgress = (value: DownloadProgress, options?: { modal?: boolean }) => void;
