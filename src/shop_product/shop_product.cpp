/*
 * Resolves an optional purchase link, then either fetches and reads its page or hands it to the
 * system opener. Both routes start with the link rules, so a refused link causes no request and
 * opens nothing. Pages come through the caller's HttpGet, are checked for status and size, made
 * valid UTF-8 and then searched for product data. No state is kept between calls, and failures
 * travel up as text.
 */
#include "shop_product/shop_product.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app_config.hpp"
#include "platform/opener.hpp"
#include "shop_product/product_page.hpp"
#include "util/text.hpp"

namespace tallymere::shop_product {
namespace {

// The slash must follow the host directly, so a longer host name that merely begins with `host` is
// refused. The order of the tests matters: substr throws when its start lies past the end, and the
// earlier tests rule that out.
bool has_host_prefix(std::string_view link, std::string_view host) {
  return link.starts_with("https://") && link.substr(8).starts_with(host) &&
         link.substr(8 + host.size()).starts_with('/');
}

}  // namespace

std::expected<std::string, std::string> normalize_purchase_url(const std::optional<std::string>& url) {
  if (!url) return std::string(config::kDefaultPurchaseUrl);
  std::string_view link = text::trim(*url);
  if (link.empty()) return std::string(config::kDefaultPurchaseUrl);
  if (has_host_prefix(link, config::kMarketplaceItemHost) || has_host_prefix(link, config::kMallDetailHost))
    return std::string(link);
  return std::unexpected(std::string("unsupported shop url"));
}

std::string item_id_of(std::string_view purchase_url) {
  std::size_t at = purchase_url.find("id=");
  if (at == std::string_view::npos) return config::kDefaultItemId;
  std::string_view rest = purchase_url.substr(at + 3);
  // npos is the largest size_t, so min picks whichever delimiter comes first, and substr runs to
  // the end when neither occurs: "id=12&x=3" gives "12".
  return std::string(rest.substr(0, std::min(rest.find('&'), rest.find("id="))));
}

std::string item_url_of(std::string_view item_id) {
  return fmt::format("https://{}/item.htm?id={}", config::kMarketplaceItemHost, item_id);
}

PageRequest page_request(std::string url) {
  PageRequest r;
  r.url = std::move(url);
  r.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Referer", config::kMarketplaceHomeUrl},
  };
  return r;
}

std::expected<std::string, std::string> fetch_product_page(const HttpGet& get, const std::string& url) {
  PageRequest request = page_request(url);
  auto response = get(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    const std::string& reason = response->reason;
    return std::unexpected(reason.empty() ? fmt::format("HTTP {}", response->status)
                                          : fmt::format("HTTP {} {}", response->status, reason));
  }
  // The client stops at the limit; a client that did not is held to it here.
  if (response->body.size() > request.max_body_bytes)
    return std::unexpected(fmt::format("response body larger than {} MiB", request.max_body_bytes >> 20));
  return text::lossy_utf8(response->body);
}

std::expected<ShopProductDetail, std::string> fetch_shop_product_detail(const HttpGet& get,
                                                                        const std::optional<std::string>& url) {
  auto link = normalize_purchase_url(url);
  if (!link) return std::unexpected(std::move(link.error()));
  std::string item_url = item_url_of(item_id_of(*link));

  auto page = fetch_product_page(get, *link);
  // Any failure of the first request leads here, a bad status or an oversized body included, and
  // its error text is overwritten. A page that arrives but names no product causes no second
  // request.
  if (!page) page = fetch_product_page(get, item_url);
  if (!page) return std::unexpected(std::move(page.error()));

  // The parser and the fallback both get the caller's link, even when the page came from item_url.
  if (auto detail = parse_product_html(*page, *link)) return std::move(*detail);
  return fallback_detail(*link);
}

std::expected<void, std::string> open_shop_product_in_browser(const std::optional<std::string>& url) {
  auto link = normalize_purchase_url(url);
  if (!link) return std::unexpected(std::move(link.error()));
  return platform::open_with_system(*link);
}

}  // namespace tallymere::shop_product
