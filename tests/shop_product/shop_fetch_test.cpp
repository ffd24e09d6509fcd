// The product detail fetched with the real HTTPS client from the local server (its own test CA,
// the marketplace hosts mapped to loopback), as the fetch_shop_product_detail command makes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.hpp"
#include "shop_product/http_get.hpp"
#include "shop_product/shop_product.hpp"
#include "support/https_server.hpp"

namespace tallymere::shop_product {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testing::LocalHttpsServer;

// Ends at the host without a slash, so a server target such as "/item.htm?id=123" can be appended
// as it stands.
const std::string kItem = "https://"s + config::kMarketplaceItemHost;
const std::string kPage = R"({"title": "Wheel counter", "price": "98", "location": "广东佛山"})";

// Each hop carries id=8, so a failing chain started at hop(1) leads to the item page
// "/item.htm?id=8".
std::string hop(int i) { return "/hop/" + std::to_string(i) + "?id=8"; }

// One server process serves the whole suite, and clear() before each test keeps the requests
// recorded by one test out of the counts of the next.
class ShopFetch : public ::testing::Test {
 protected:
  // The tests pass https_get no options: the exported CA file and port mappings are what lead it
  // to this server under the real host names.
  static void SetUpTestSuite() {
    server_ = new LocalHttpsServer();
    server_->export_environment();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear(); }

  // The target includes the query, so a purchase link and its item page can share "/item.htm" and
  // still answer differently.
  static void page(const std::string& target, int status, const std::string& body) {
    server_->route(target, {{"status", status}, {"body", body}, {"headers", {{"Content-Type", "text/html"}}}});
  }
  static void redirect(const std::string& target, const std::string& to) {
    server_->route(target, {{"status", 302}, {"headers", {{"Location", to}}}});
  }
  // Targets with their queries, oldest first, so a comparison checks the order of the attempts as
  // well as their number.
  static std::vector<std::string> paths() {
    std::vector<std::string> p;
    for (const auto& r : server_->requests()) p.push_back(r["path"]);
    return p;
  }

  static LocalHttpsServer* server_;
};
LocalHttpsServer* ShopFetch::server_ = nullptr;

// The second request keeps only the id of the link: spm=a is gone from its target. A page read
// this way is still a real result, so from_fallback stays false and purchase_url stays the link
// that was passed in.
TEST_F(ShopFetch, AFailingPurchaseLinkIsFollowedByTheItemPage) {
  page("/item.htm?spm=a&id=123", 500, "busy");
  page("/item.htm?id=123", 200, kPage);
  auto d = fetch_shop_product_detail(https_get, kItem + "/item.htm?spm=a&id=123");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->name, "Wheel counter");
  EXPECT_EQ(d->price, "¥98");
  EXPECT_FALSE(d->from_fallback);
  EXPECT_EQ(d->purchase_url, kItem + "/item.htm?spm=a&id=123");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/item.htm?spm=a&id=123", "/item.htm?id=123"}));
}

// The 500 of the link is dropped in favour of the 404 of the item page, the last attempt made.
TEST_F(ShopFetch, WhenBothFailTheSecondErrorIsReported) {
  page("/item.htm?spm=a&id=124", 500, "busy");
  page("/item.htm?id=124", 404, "gone");
  auto d = fetch_shop_product_detail(https_get, kItem + "/item.htm?spm=a&id=124");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "HTTP 404 Not Found");

  // A status without a reason phrase of our table keeps its number alone.
  server_->clear();
  page("/item.htm?spm=a&id=125", 500, "busy");
  page("/item.htm?id=125", 599, "");
  auto odd = fetch_shop_product_detail(https_get, kItem + "/item.htm?spm=a&id=125");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "HTTP 599");
}

// The limit counts redirects, not requests: five redirects and the landing page make six requests,
// and no item page is asked for.
TEST_F(ShopFetch, FiveRedirectsAreFollowedEvenThroughHttpAndTheSixthFails) {
  // Five hops, one of them to plain http: the page is read from the link itself.
  redirect("/go/1?id=9", "/go/2?id=9");
  // The absolute http address goes through the port 80 mapping to the server's plain port; the
  // next hop leads back to https.
  redirect("/go/2?id=9", "http://"s + config::kMarketplaceItemHost + "/go/3?id=9");
  redirect("/go/3?id=9", kItem + "/go/4?id=9");
  redirect("/go/4?id=9", "/go/5?id=9");
  redirect("/go/5?id=9", "/landing?id=9");
  page("/landing?id=9", 200, kPage);
  auto five = fetch_shop_product_detail(https_get, kItem + "/go/1?id=9");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->name, "Wheel counter");
  EXPECT_EQ(paths().size(), 6u);

  // Six hops: the link fails, the item page answers.
  server_->clear();
  // Routes hop 1 to hop 2 and so on up to hop 6 to hop 7. The client requests hops 1 to 6 and
  // gives up at the sixth redirect, so with the item page there are seven requests. Hop 7 has a
  // page under another title, which would show up in the name if the limit were off by one.
  for (int i = 1; i <= 6; ++i) redirect(hop(i), hop(i + 1));
  page(hop(7), 200, kPage);
  page("/item.htm?id=8", 200, R"({"title": "From the item page"})");
  auto six = fetch_shop_product_detail(https_get, kItem + hop(1));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->name, "From the item page");
  std::vector<std::string> p = paths();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p.back(), "/item.htm?id=8");
}

// The ftp address counts as a failure of the link, so the item page is asked next and its 503 is
// the error that comes out. Two recorded requests show both attempts reached the server.
TEST_F(ShopFetch, RedirectsToOtherSchemesAreRefused) {
  redirect("/item.htm?x=1&id=10", "ftp://"s + config::kMarketplaceItemHost + "/item");
  page("/item.htm?id=10", 503, "");
  auto d = fetch_shop_product_detail(https_get, kItem + "/item.htm?x=1&id=10");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "HTTP 503 Service Unavailable");
  EXPECT_EQ(paths().size(), 2u);
}

TEST_F(ShopFetch, TheBrowserHeadersGoOutInTheirOrder) {
  page("/item.htm?id=11", 200, kPage);
  ASSERT_TRUE(fetch_shop_product_detail(https_get, kItem + "/item.htm?id=11"));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<HttpHeader> ours;
  // The client may add headers of its own, so only the wanted names are kept. The walk follows the
  // order of sending, which makes a swapped or repeated header fail the comparison.
  const auto wanted = page_request("").headers;
  for (const auto& h : requests[0]["headers"]) {
    std::string name = h[0];
    for (const auto& w : wanted)
      if (w.name == name) ours.push_back({name, h[1]});
  }
  EXPECT_EQ(ours, wanted);
}

// The stray 0xFF and the cut-off pair E4 B8 give one U+FFFD each, while the surrogate ED A0 80
// gives three. The literal is split before "a" because a hex escape takes in every hex digit that
// follows it.
TEST_F(ShopFetch, AnInvalidUtf8BodyIsReadLossily) {
  page("/item.htm?id=12", 200,
       "{\"title\": \"Wheel\xFF"
       "a\xE4\xB8\", \"location\": \"\xED\xA0\x80\"}");
  auto d = fetch_shop_product_detail(https_get, kItem + "/item.htm?id=12");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->name, "Wheel\uFFFDa\uFFFD");
  EXPECT_EQ(d->ship_from, "\uFFFD\uFFFD\uFFFD");
}

// One byte above 16 MiB, 16,777,217 in all. The server makes the body from body_size, so it need
// not travel through the control pipe.
TEST_F(ShopFetch, AnOversizedBodyCountsAsAFailedRequest) {
  server_->route("/item.htm?big=1&id=13", {{"status", 200}, {"body_size", (16 << 20) + 1}});
  page("/item.htm?id=13", 200, kPage);
  auto d = fetch_shop_product_detail(https_get, kItem + "/item.htm?big=1&id=13");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->name, "Wheel counter");
  EXPECT_EQ(paths().size(), 2u);
}

}  // namespace
}  // namespace tallymere::shop_product
