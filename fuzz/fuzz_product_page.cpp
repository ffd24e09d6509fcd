// libFuzzer target for the item page reader: any page text must be read without a crash, within
// bounds, and whatever it yields must be valid UTF-8 that the reply's JSON can carry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "shop_product/product_detail.hpp"
#include "shop_product/product_page.hpp"
#include "util/text.hpp"

namespace {

using namespace tallymere;

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

void check_text(const char* what, std::string_view s) {
  if (!text::is_valid_utf8(s)) fail(what, s);
}

void check_detail(const shop_product::ShopProductDetail& d, std::string_view link) {
  check_text("name", d.name);
  check_text("price", d.price);
  check_text("shipFrom", d.ship_from);
  check_text("shippingNote", d.shipping_note);
  if (!d.price.starts_with("\u00A5") && !d.price.starts_with("\uFFE5")) fail("price without yen sign", d.price);
  if (d.ship_from != "—" && (d.ship_from.empty() || d.ship_from.size() > 32)) fail("shipFrom length", d.ship_from);
  if (d.images.size() > 12) fail("more than 12 images", "");
  std::set<std::string> seen;
  for (const auto& u : d.images) {
    check_text("image", u);
    if (!u.starts_with("http://") && !u.starts_with("https://")) fail("image scheme", u);
    if (u.find('?') != std::string::npos) fail("image query", u);
    if (!seen.insert(u).second) fail("image listed twice", u);
  }
  if (d.purchase_url != link || d.from_fallback) fail("purchase link", d.purchase_url);
  (void)shop_product::to_json(d).dump();  // throws on invalid UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string link = std::string("https://") + config::kMarketplaceItemHost + "/item.htm?id=1";
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Fetched pages are decoded lossily first; raw bytes must still not crash the reader.
  (void)shop_product::parse_product_html(raw, link);

  std::string page = text::lossy_utf8(raw);
  if (auto d = shop_product::parse_product_html(page, link)) check_detail(*d, link);
  if (auto v = shop_product::json_string_value(page, "title")) check_text("json_string_value", *v);
  if (auto u = shop_product::normalize_image_url(page)) check_text("normalize_image_url", *u);
  return 0;
}
