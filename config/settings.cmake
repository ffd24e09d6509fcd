# Settings supplied with the build. Override with -D on the cmake command line.
set(TALLYMERE_PRODUCT_NAME "Velmori Counter Tallymere" CACHE INTERNAL "")
set(TALLYMERE_VERSION "0.1.3" CACHE INTERNAL "")
set(TALLYMERE_IDENTIFIER "com.rk-lumen.ble-tallymere" CACHE INTERNAL "")

# The counters' advertisement key (16 bytes as 32 hex digits). Real counters only decode when the
# owner's key is supplied here; the default decodes nothing real.
set(TALLYMERE_ADV_KEY_HEX "00000000000000000000000000000000" CACHE STRING "advertisement AES-128 key, hex")
set(TALLYMERE_UPDATE_HOST "update.velmori.example" CACHE STRING "maker's update server host")
# The publisher's Ed25519 public key for installers: Base64 of the raw 32 bytes (44 characters).
# Set, an installer is only saved when it matches the installerSignature of the update
# description; empty, the download trusts what TLS delivered.
set(TALLYMERE_UPDATE_SIGNING_KEY "" CACHE STRING "update installers' Ed25519 public key, Base64 of the raw 32 bytes")
if(NOT TALLYMERE_UPDATE_SIGNING_KEY STREQUAL "")
  string(LENGTH "${TALLYMERE_UPDATE_SIGNING_KEY}" _n)
  if(NOT _n EQUAL 44 OR NOT TALLYMERE_UPDATE_SIGNING_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "TALLYMERE_UPDATE_SIGNING_KEY must be Base64 of a raw 32-byte Ed25519 public key")
  endif()
endif()
set(TALLYMERE_WEB_HOST "shop.velmori.example" CACHE STRING "maker's web shop host")
set(TALLYMERE_MARKETPLACE_ITEM_HOST "item.marketplace.example" CACHE STRING "marketplace item host")
set(TALLYMERE_MALL_DETAIL_HOST "detail.mall.example" CACHE STRING "marketplace mall detail host")
set(TALLYMERE_MARKETPLACE_HOME_URL "https://www.marketplace.example/" CACHE STRING "marketplace home page")
set(TALLYMERE_DEFAULT_ITEM_ID "100000000001" CACHE STRING "default marketplace item id")
# The purchase link used when the page gives none: the default item's page with the marketplace's
# tracking parameters. Empty: derived from the item host and the default item id.
set(TALLYMERE_DEFAULT_PURCHASE_URL "" CACHE STRING "default marketplace purchase link")
if(TALLYMERE_DEFAULT_PURCHASE_URL STREQUAL "")
  set(TALLYMERE_DEFAULT_PURCHASE_URL_VALUE
    "https://${TALLYMERE_MARKETPLACE_ITEM_HOST}/item.htm?abbucket=1&id=${TALLYMERE_DEFAULT_ITEM_ID}&mi_id=0000&ns=1&skuId=0&spm=a1z10.3-c.w4002.1&utparam=%7B%7D&xxc=shop")
else()
  set(TALLYMERE_DEFAULT_PURCHASE_URL_VALUE "${TALLYMERE_DEFAULT_PURCHASE_URL}")
endif()
# Host names of the marketplace's login pages (desktop; mobile) and of its picture servers, in the
# order the product page reader tries them (the first two also pick candidates page-wide).
set(TALLYMERE_LOGIN_PAGE_HOSTS "login.marketplace.example;login.m.marketplace.example" CACHE STRING
  "marketplace login page hosts (two, ;-separated)")
set(TALLYMERE_IMAGE_CDN_DOMAINS "img.marketplace.example;gw.marketplace-cdn.example;img.mall.example" CACHE STRING
  "marketplace picture server domains (three, ;-separated)")
list(LENGTH TALLYMERE_LOGIN_PAGE_HOSTS _n)
if(NOT _n EQUAL 2)
  message(FATAL_ERROR "TALLYMERE_LOGIN_PAGE_HOSTS must name two hosts")
endif()
list(LENGTH TALLYMERE_IMAGE_CDN_DOMAINS _n)
if(NOT _n EQUAL 3)
  message(FATAL_ERROR "TALLYMERE_IMAGE_CDN_DOMAINS must name three domains")
endif()
string(REPLACE ";" "\", \"" TALLYMERE_LOGIN_PAGE_HOSTS_CXX "${TALLYMERE_LOGIN_PAGE_HOSTS}")
string(REPLACE ";" "\", \"" TALLYMERE_IMAGE_CDN_DOMAINS_CXX "${TALLYMERE_IMAGE_CDN_DOMAINS}")
