#pragma once
// The product summary of a marketplace item page, as the page receives it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallymere::shop_product {

struct ShopProductDetail {
  std::string name;
  std::string price;
  std::string ship_from;
  std::string shipping_note;
  std::vector<std::string> images;
  std::string purchase_url;
  bool from_fallback = false;

  bool operator==(const ShopProductDetail&) const = default;
};

// Keys in record order: name, price, shipFrom, shippingNote, images, purchaseUrl, fromFallback.
nlohmann::ordered_json to_json(const ShopProductDetail& d);

// What the page gets when no item page could be read.
ShopProductDetail fallback_detail(std::string_view purchase_url);

}  // namespace tallymere::shop_product
