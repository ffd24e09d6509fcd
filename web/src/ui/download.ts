// Files the page made itself (a fallback CSV, a chart image) are saved through a link the web view
// downloads; the shell decides where the file goes.

/** How long an object URL outlives its click: the web view reads the object after the click returns. */
export const OBJECT_URL_LIFETIME_MS = 10_000;

/** Lets the web view download the file at `url` (a data or object URL) as `fileName`. */
export function downloadUrl(url: string, fileName: string): void {
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
}

/** Lets the web view download text the page made itself, as a file of the given type. */
export function downloadText(text: string, type: string, fileName: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  downloadUrl(url, fileName);
  window.setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
}
