#pragma once
// Purchase links of the marketplace: the link rules, the product detail behind a link and opening
// a link in the browser.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shop_product/product_detail.hpp"

namespace tallymere::shop_product {

// The link to use: the trimmed link when it is an item page of the marketplace or its mall
// ("https://" and the host, then "/", byte for byte), the default link when none or a blank one
// is given, else "unsupported shop url".
std::expected<std::string, std::string> normalize_purchase_url(const std::optional<std::string>& url);

// The text after the first "id=" (also inside "mi_id=") up to "&", the next "id=" or the end;
// the default item id when the link has no "id=".
std::string item_id_of(std::string_view purchase_url);

// "https://" + item host + "/item.htm?id=" + id, the id unescaped.
std::string item_url_of(std::string_view item_id);

// One GET of a page, as the HTTP client is asked to make it. The client adds its own headers
// first, then `headers` in order. It follows at most `max_redirects` redirects, each to http or
// https only, and fails on the next one; it fails when the whole request outlasts `timeout` or the
// body grows past `max_body_bytes`. Certificates and host names are always verified.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
struct PageRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};
  int max_redirects = 5;
  std::size_t max_body_bytes = std::size_t{16} << 20;
};
// The final response after redirects: status code, its reason phrase ("Not Found"; the client
// supplies the standard one, as HTTP/2 sends none; empty when it has none) and the raw body.
struct PageResponse {
  int status = 0;
  std::string reason;
  std::string body;
};
// Makes the request with a client of its own; fails with the client's error text, unprefixed.
using HttpGet = std::function<std::expected<PageResponse, std::string>(const PageRequest&)>;

// The request for one item page: limits above and the four headers of a desktop browser, with
// the marketplace home page as Referer.
PageRequest page_request(std::string url);

// The page text (invalid UTF-8 replaced by U+FFFD), or the client's error text, or
// "HTTP {status} {reason}" for a status outside 200..299.
std::expected<std::string, std::string> fetch_product_page(const HttpGet& get, const std::string& url);

// The detail of the item behind the link: the link itself first, then the item page of its id;
// the fallback detail when the page fetched names no product. Fails with the link rules' error
// or, when both requests fail, the second one's error.
std::expected<ShopProductDetail, std::string> fetch_shop_product_detail(const HttpGet& get,
                                                                        const std::optional<std::string>& url);

// Hands the normalised link to the system opener and waits for it to end (call it off the UI
// thread). Fails with the link rules' error, opening nothing, or the opener's error text.
std::expected<void, std::string> open_shop_product_in_browser(const std::optional<std::string>& url);

}  // namespace tallymere::shop_product
