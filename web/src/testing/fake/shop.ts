// The shop's commands: the product detail (the built-in fallback here) and opening the product
// page; only the marketplace's hosts are accepted, and no address means the default item.
import type { ShopProductDetail } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';

export interface ShopState {
  openedShopUrls: string[];
  defaultPurchaseUrl: string;
  shopHosts: string[];
}

export const SHOP_ARGS = {
  fetch_shop_product_detail: { url: 'OptText' },
  open_shop_product_in_browser: { url: 'OptText' },
} satisfies Partial<ArgSpecs>;

export function shopHandlers(s: ShopState): Handlers<keyof typeof SHOP_ARGS> {
  const shopUrl = (raw: string | null | undefined) => {
    if (raw == null || raw.trim() === '') return s.defaultPurchaseUrl;
    const url = raw.trim();
    if (!s.shopHosts.some((h) => url.startsWith(`https://${h}/`))) throw 'unsupported shop url';
    return url;
  };
  return {
    fetch_shop_product_detail: ({ url }) => shopDetail(shopUrl(url)),
    open_shop_product_in_browser: ({ url }) => {
      s.openedShopUrls.push(shopUrl(url));
      return null;
    },
  };
}

function shopDetail(purchaseUrl: string): ShopProductDetail {
  return {
    name: 'Velmori Counter 维莫里跑轮蓝牙计数器',
    price: '¥ —',
    shipFrom: '浙江',
    shippingNote: '包邮',
    images: [],
    purchaseUrl,
    fromFallback: true,
  };
}
