/*
 * Converts the product summary to JSON for the page and builds the placeholder summary, marked by
 * from_fallback, which takes nothing but the purchase URL from its caller.
 */
#include "shop_product/product_detail.hpp"

namespace tallymere::shop_product {

nlohmann::ordered_json to_json(const ShopProductDetail& d) {
  // ordered_json keeps insertion order, so moving an assignment below changes the key order.
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["price"] = d.price;
  j["shipFrom"] = d.ship_from;
  j["shippingNote"] = d.shipping_note;
  j["images"] = d.images;
  j["purchaseUrl"] = d.purchase_url;
  j["fromFallback"] = d.from_fallback;
  return j;
}

ShopProductDetail fallback_detail(std::string_view purchase_url) {
  return {
      .name = "Velmori Counter 维莫里跑轮蓝牙计数器",
      .price = "¥ —",
      .ship_from = "浙江",
      .shipping_note = "包邮",
      .images = {},
      .purchase_url = std::string(purchase_url),
      .from_fallback = true,
  };
}

}  // namespace tallymere::shop_product
