// The maker's shop page and the default marketplace item, from the build settings (vite.config.ts
// fills them in from config/settings.cmake or the values the native build passes).
declare const __TALLYMERE_WEB_HOST__: string;
declare const __TALLYMERE_MARKETPLACE_ITEM_HOST__: string;
declare const __TALLYMERE_DEFAULT_ITEM_ID__: string;

export const SHOP_PAGE_URL = `https://${__TALLYMERE_WEB_HOST__}/shop.html`;
/** Scheme and host of the shop page alone: the only sender of purchase messages we trust. */
export const SHOP_ORIGIN = new URL(SHOP_PAGE_URL).origin;
export const DEFAULT_PRODUCT_URL = `https://${__TALLYMERE_MARKETPLACE_ITEM_HOST__}/item.htm?id=${__TALLYMERE_DEFAULT_ITEM_ID__}`;
