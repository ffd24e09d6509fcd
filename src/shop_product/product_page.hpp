#pragma once
// Reads a marketplace item page into a product summary. The page is untrusted: it is searched as
// raw text for the keys the marketplace embeds, never parsed, and no input can make these fail.
// The text is expected to be valid UTF-8 (fetched pages are decoded lossily first); every slice
// then ends on a character boundary, so the results are valid UTF-8 too.
#include <optional>
#include <string>
#include <string_view>

#include "shop_product/product_detail.hpp"

namespace tallymere::shop_product {

// Nothing for a login page or a page that names no product.
std::optional<ShopProductDetail> parse_product_html(std::string_view html, std::string_view purchase_url);

// The first non-empty quoted text value of `"key"` in `text`, with a few escapes decoded.
std::optional<std::string> json_string_value(std::string_view text, std::string_view key);

// A clean picture URL on the marketplace's picture servers (https for "//", no query), or nothing.
std::optional<std::string> normalize_image_url(std::string_view candidate);

}  // namespace tallymere::shop_product
