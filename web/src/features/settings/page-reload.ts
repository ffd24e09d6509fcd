/** Loads the page afresh (after a factory reset). Its own module so tests can stand in for it. */
export function reloadPage(): void {
  window.location.reload();
}
