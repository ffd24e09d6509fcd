// Placeholder until the update client lands: the "update ready" banner, the page's last child.
export function UpdateReadyBanner() {
  return null;
}
