// Which messages of the window are purchase requests of the framed shop page, and what they open.

export const PURCHASE_MESSAGE_TYPE = 'shop-open-purchase';

export interface ReceivedMessage {
  origin: string;
  data: unknown;
}

/**
 * The URL a message asks to open, or null when it is no purchase request of the shop page: the
 * sender must be exactly `shopOrigin` (not the application's own copy of the page), the data a
 * record of type "shop-open-purchase"; a missing, blank or non-text `url` means the default item.
 */
export function purchaseUrlOf(message: ReceivedMessage, shopOrigin: string, defaultUrl: string): string | null {
  if (message.origin !== shopOrigin) return null;
  const data = message.data;
  if (typeof data !== 'object' || data === null) return null;
  if ((data as { type?: unknown }).type !== PURCHASE_MESSAGE_TYPE) return null;
  const url = (data as { url?: unknown }).url;
  if (typeof url === 'string' && url.trim() !== '') return url.trim();
  return defaultUrl;
}

/** Outside the window the page itself opens the link: only https addresses, never script or file. */
export function openableInBrowser(url: string): boolean {
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}
