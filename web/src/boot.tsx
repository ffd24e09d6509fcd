import { createRoot } from 'react-dom/client';
import { AppTree } from './app/AppTree';

export const BOOT_SPLASH_ID = 'app-boot-splash';
export const BOOT_SPLASH_OUT_CLASS = 'boot-splash--out';
/** A little longer than the splash's 0.42 s fade, so it is gone from view before it leaves the DOM. */
export const BOOT_SPLASH_REMOVE_DELAY_MS = 520;

export function removeBootSplash(doc: Document = document): void {
  const splash = doc.getElementById(BOOT_SPLASH_ID);
  if (!splash) return;
  splash.classList.add(BOOT_SPLASH_OUT_CLASS);
  setTimeout(() => splash.remove(), BOOT_SPLASH_REMOVE_DELAY_MS);
}

export function mountApp(rootElement: HTMLElement): void {
  createRoot(rootElement).render(<AppTree />);
}

/**
 * Mounts the page. `mount` is the React render step; it is a parameter so that its failure path
 * can be exercised.
 */
export function boot(doc: Document = document, mount: (rootElement: HTMLElement) => void = mountApp): void {
  const rootElement = doc.getElementById('root');
  if (!rootElement) {
    removeBootSplash(doc);
    const message = doc.createElement('p');
    message.style.padding = '16px';
    message.style.fontFamily = 'system-ui';
    message.textContent = 'Error: #root element missing from index.html.';
    doc.body.replaceChildren(message);
    return;
  }

  try {
    mount(rootElement);
    // The first frame commits the tree, the second paints it; only then does the splash fade.
    const view = doc.defaultView ?? window;
    view.requestAnimationFrame(() => view.requestAnimationFrame(() => removeBootSplash(doc)));
  } catch (error) {
    removeBootSplash(doc);
    const block = doc.createElement('pre');
    block.style.padding = '16px';
    block.style.fontFamily = 'monospace';
    block.style.whiteSpace = 'pre-wrap';
    block.style.color = '#b91c1c';
    block.textContent = String(error);
    rootElement.replaceChildren(block);
  }
}
