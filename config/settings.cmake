# Settings supplied with the build. Override with -D on the cmake command line.
set(TALLYMERE_PRODUCT_NAME "Velmori Counter Tallymere" CACHE INTERNAL "")
set(TALLYMERE_VERSION "0.1.3" CACHE INTERNAL "")
set(TALLYMERE_IDENTIFIER "com.rk-lumen.ble-tallymere" CACHE INTERNAL "")

# The counters' advertisement key (16 bytes as 32 hex digits). Real counters only decode when the
# owner's key is supplied here; the default decodes nothing real.
set(TALLYMERE_ADV_KEY_HEX "00000000000000000000000000000000" CACHE STRING "advertisement AES-128 key, hex")
set(TALLYMERE_UPDATE_HOST "update.velmori.example" CACHE STRING "maker's update server host")
set(TALLYMERE_WEB_HOST "shop.velmori.example" CACHE STRING "maker's web shop host")
set(TALLYMERE_MARKETPLACE_ITEM_HOST "item.marketplace.example" CACHE STRING "marketplace item host")
set(TALLYMERE_MALL_DETAIL_HOST "detail.mall.example" CACHE STRING "marketplace mall detail host")
set(TALLYMERE_MARKETPLACE_HOME_URL "https://www.marketplace.example/" CACHE STRING "marketplace home page")
set(TALLYMERE_DEFAULT_ITEM_ID "100000000001" CACHE STRING "default marketplace item id")
