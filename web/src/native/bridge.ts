// The page's only way to the native side: a thin wrapper over the global that the shell's user
// script defines in the application window. In a plain browser (or a test) the global is absent.
import { errorText } from './error-text';

export type Unlisten = () => void;

export interface TallymereBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  appVersion(): Promise<string>;
  /** The bytes of a binary reply, fetched once from the path a command answered with. */
  readBytes(path: string): Promise<ArrayBuffer>;
}

declare global {
  interface Window {
    __tallymere?: TallymereBridge;
  }
}

function currentBridge(): TallymereBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__tallymere;
}

export function isInsideApp(): boolean {
  return currentBridge() !== undefined;
}

function requireBridge(what: string): TallymereBridge {
  const bridge = currentBridge();
  if (!bridge) {
    throw new Error(`${what} needs the Velmori Counter Tallymere window: no command bridge in this page`);
  }
  return bridge;
}

/** Runs a native command. Rejects with the command's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  const bridge = requireBridge(`command "${cmd}"`);
  try {
    return (await (args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args))) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** Subscribes to a native event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = requireBridge(`event "${event}"`);
  return bridge.listen(event, handler as (payload: unknown) => void);
}

export async function getAppVersion(): Promise<string> {
  const bridge = requireBridge('the application version');
  try {
    return await bridge.appVersion();
  } catch (reason) {
    throw errorText(reason);
  }
}

/** Fetches the bytes a command left at `path`. Rejects with a text. */
export async function readReplyBytes(path: string): Promise<ArrayBuffer> {
  const bridge = requireBridge('reply bytes');
  try {
    return await bridge.readBytes(path);
  } catch (reason) {
    throw errorText(reason);
  }
}
