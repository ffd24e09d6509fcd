#pragma once
// The product-page GET made with the project's HTTPS client.
#include "shop_product/shop_product.hpp"

namespace tallymere::shop_product {

// One request with a client of its own, built from the request's limits and the environment's
// test seams (a CA file, host-to-loopback mappings); redirects may also lead to http.
std::expected<PageResponse, std::string> https_get(const PageRequest& request);

}  // namespace tallymere::shop_product
