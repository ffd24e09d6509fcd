// The Buy tab: the maker's shop page in a frame that stays loaded while other tabs are shown, and
// the bridge that hands its purchase requests to the system browser.
import { useEffect } from 'react';
import { isInsideApp } from '../../native/bridge';
import { openShopProductInBrowser } from '../../native/commands';
import { useI18n } from '../../i18n';
import { openableInBrowser, purchaseUrlOf } from './purchase-message';
import { DEFAULT_PRODUCT_URL, SHOP_ORIGIN, SHOP_PAGE_URL } from './shop-settings';

export interface BuyTabProps {
  /** The Buy tab is the selected one. */
  active: boolean;
}

function openPurchase(url: string): void {
  if (isInsideApp()) {
    // The native side checks the link again; a refusal or a browser that cannot start is not shown.
    openShopProductInBrowser(url).catch(() => {});
  } else if (openableInBrowser(url)) {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

export function BuyTab({ active }: BuyTabProps) {
  const { t } = useI18n();

  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      const url = purchaseUrlOf(event, SHOP_ORIGIN, DEFAULT_PRODUCT_URL);
      if (url !== null) openPurchase(url);
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);

  // Sandboxed without top navigation: the framed page can neither reload nor replace the window.
  // Its scripts run, and its own origin stays, so its purchase messages carry the shop origin that
  // the listener trusts. A popup it asks for reaches the shell, which opens no new windows.
  return (
    <iframe
      src={SHOP_PAGE_URL}
      sandbox="allow-scripts allow-same-origin allow-popups"
      title={t('buy.panelAria')}
      referrerPolicy="no-referrer-when-downgrade"
      allow="fullscreen"
      className={`block h-full w-full border-0 bg-white ${active ? '' : 'pointer-events-none invisible opacity-0'}`}
    />
  );
}
