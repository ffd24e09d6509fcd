/*
 * Checks the link rules, the item id lookup, the product fetch with its second attempt, the JSON
 * form and the opening of links, without network or browser. Fetch tests queue answers in a
 * FakeHttp, pass its get() to the fetch and then compare the result and the recorded requests. The
 * queue must hold an answer for each request the fetch makes. Opener tests run on the FakeOpener
 * fixture, whose script takes the place of xdg-open and records what it was given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "app_config.hpp"
#include "shop_product/shop_product.hpp"
#include "support/fake_opener.hpp"

namespace tallymere::shop_product {
namespace {

using namespace std::string_literals;
using testing::FakeOpener;
namespace fs = std::filesystem;

// Both prefixes end in the slash that an accepted link must have after its host, so paths are
// appended without one.
const std::string kItem = "https://"s + config::kMarketplaceItemHost + "/";
const std::string kMall = "https://"s + config::kMallDetailHost + "/";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing link, an empty one and one of white space alone all give the default; other links are
// trimmed, including U+00A0 and U+3000, and otherwise returned unchanged. Scheme and host must
// match exactly in lower case with no port. The slash after the host is part of the match: without
// it, a longer host name that merely starts with the marketplace's would pass too.
TEST(ShopLinks, LinkRules) {
  const std::string item = kItem + "item.htm?id=77&x=1";
  struct Case {
    std::optional<std::string> url;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {std::nullopt, config::kDefaultPurchaseUrl},
      {"", config::kDefaultPurchaseUrl},
      {" \t\n\u3000", config::kDefaultPurchaseUrl},
      {item, item},
      {"\u00A0 " + item + "\n", item},
      {kMall + "item.htm?spm=1&id=123", kMall + "item.htm?spm=1&id=123"},
      {kItem, kItem},
      {"http://"s + config::kMarketplaceItemHost + "/item.htm", std::unexpected("unsupported shop url"s)},
      {"HTTPS://"s + config::kMarketplaceItemHost + "/item.htm", std::unexpected("unsupported shop url"s)},
      {"https://" + upper(config::kMarketplaceItemHost) + "/item.htm", std::unexpected("unsupported shop url"s)},
      {"https://"s + config::kMarketplaceItemHost + ":443/item.htm", std::unexpected("unsupported shop url"s)},
      {"https://"s + config::kMarketplaceItemHost, std::unexpected("unsupported shop url"s)},
      {"https://"s + config::kMarketplaceItemHost + ".evil.example/", std::unexpected("unsupported shop url"s)},
      {"https://evil.example/" + item, std::unexpected("unsupported shop url"s)},
      {"javascript:alert(1)", std::unexpected("unsupported shop url"s)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_purchase_url(c.url), c.result) << c.url.value_or("(none)");
}

// The default link must pass the same rules as a link from outside, and its id must agree with the
// separate constant, since the item page of the second attempt is built from that id.
TEST(ShopLinks, DefaultLinkNamesTheDefaultItem) {
  std::string link = config::kDefaultPurchaseUrl;
  EXPECT_EQ(normalize_purchase_url(link), link);
  EXPECT_EQ(item_id_of(link), config::kDefaultItemId);
  std::string id = config::kDefaultItemId;
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // The marketplace's tracking parameters, in their order, around the id.
  std::size_t at = link.find("/item.htm?");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> keys;
  // Skips the 10 characters of "/item.htm?", leaving the query alone.
  std::string query = link.substr(at + 10);
  // Splits at each "&" and keeps the text before "=". The condition allows p to equal the size, so
  // a trailing "&" would show up as an empty key instead of being passed over.
  for (std::size_t p = 0; p <= query.size();) {
    std::size_t amp = query.find('&', p);
    std::string part = query.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
    keys.push_back(part.substr(0, part.find('=')));
    if (amp == std::string::npos) break;
    p = amp + 1;
  }
  // The order matters to item_id_of, which takes the first "id=" it meets: with mi_id ahead of id,
  // the default link would yield the value of mi_id.
  EXPECT_EQ(keys, (std::vector<std::string>{"abbucket", "id", "mi_id", "ns", "skuId", "spm", "utparam", "xxc"}));
}

// The first "id=" in the text counts, even as the tail of another key, so "mi_id=abc&id=77" gives
// "abc". An empty value stays empty; the default id is used only when the link has no "id=" at
// all.
TEST(ShopLinks, ItemIds) {
  struct Case {
    std::string link, id;
  } cases[] = {
      {kItem + "item.htm?id=77&x=1", "77"}, {kItem + "item.htm?mi_id=abc&id=77", "abc"},
      {kItem + "item.htm?id=&x=1", ""},     {kItem + "item.htm?id=12id=34", "12"},
      {kItem + "item.htm?id=9", "9"},       {kMall + "item.htm?spm=x", config::kDefaultItemId},
  };
  for (const auto& c : cases) EXPECT_EQ(item_id_of(c.link), c.id) << c.link;
  // The id is put in as given, without a check, so an empty one gives a link that ends in "id=".
  EXPECT_EQ(item_url_of("123"), kItem + "item.htm?id=123");
  EXPECT_EQ(item_url_of(""), kItem + "item.htm?id=");
}

// A scripted HTTP client: answers requests in order and records them.
struct FakeHttp {
  // Taken from the front, one for each request. The queue must not run dry, as front() of an empty
  // deque is undefined.
  std::deque<std::expected<PageResponse, std::string>> answers;
  std::vector<PageRequest> requests;
  // The returned function holds a pointer to this object, so the FakeHttp must outlive it and stay
  // in place while it is used.
  HttpGet get() {
    return [this](const PageRequest& r) {
      requests.push_back(r);
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> u;
    for (const auto& r : requests) u.push_back(r.url);
    return u;
  }
};

PageResponse ok(std::string body) { return {200, "OK", std::move(body)}; }

const std::string kPage = R"({"title": "Wheel counter", "price": "98", "location": "广东佛山"})";

// The spaces around the link are gone from both the request and purchase_url. The bare price "98"
// comes back as "¥98", and the shipping note, which the page lacks, as a dash. The limits are only
// requested here: the client behind HttpGet has to apply them.
TEST(ShopDetail, RequestCarriesTheBrowserHeadersInOrderAndTheLimits) {
  FakeHttp http;
  http.answers = {ok(kPage)};
  const std::string link = kMall + "item.htm?id=5";
  auto d = fetch_shop_product_detail(http.get(), " " + link + " ");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (ShopProductDetail{"Wheel counter", "¥98", "广东佛山", "—", {}, link, false}));
  ASSERT_EQ(http.requests.size(), 1u);
  const PageRequest& r = http.requests[0];
  EXPECT_EQ(r.url, link);
  EXPECT_EQ(r.headers, (std::vector<HttpHeader>{
                           {"User-Agent",
                            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/122.0.0.0 Safari/537.36"},
                           {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                           {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                           {"Referer", config::kMarketplaceHomeUrl},
                       }));
  EXPECT_EQ(r.timeout, std::chrono::seconds(25));
  EXPECT_EQ(r.max_redirects, 5);
  EXPECT_EQ(r.max_body_bytes, 16u << 20);
}

// The link is on the mall host, yet the second request goes to the item host with the id alone,
// dropping spm and sku. When both attempts fail, the error of the second is returned, as in the
// 404 and 500 case, which reports the 500.
TEST(ShopDetail, TheItemPageIsTriedOnceWhenThePurchaseLinkFails) {
  const std::string link = kMall + "item.htm?spm=a&id=123&sku=1";
  const std::string item = kItem + "item.htm?id=123";
  // The fake ignores max_body_bytes and hands this over with status 200, so the fetch itself has
  // to check the size and refuse it.
  PageResponse too_big{200, "OK", std::string((16u << 20) + 1, 'x')};
  struct Case {
    const char* what;
    std::expected<PageResponse, std::string> first, second;
    std::expected<std::string, std::string> result;  // the name read, or the failure
  } cases[] = {
      {"send failure", std::unexpected("Could not resolve host"s), ok(kPage), "Wheel counter"},
      {"status 404", PageResponse{404, "Not Found", "gone"}, ok(kPage), "Wheel counter"},
      {"oversized body", too_big, ok(kPage), "Wheel counter"},
      {"both statuses", PageResponse{404, "Not Found", ""}, PageResponse{500, "Internal Server Error", ""},
       std::unexpected("HTTP 500 Internal Server Error"s)},
      {"no reason phrase", PageResponse{404, "", ""}, PageResponse{599, "", ""}, std::unexpected("HTTP 599"s)},
      {"redirects", std::unexpected("timeout"s), std::unexpected("Number of redirects hit maximum amount"s),
       std::unexpected("Number of redirects hit maximum amount"s)},
  };
  for (auto& c : cases) {
    FakeHttp http;
    http.answers = {c.first, c.second};
    auto d = fetch_shop_product_detail(http.get(), link);
    // Checked for every case, so neither a skipped second attempt nor a third one goes unnoticed.
    EXPECT_EQ(http.urls(), (std::vector<std::string>{link, item})) << c.what;
    if (c.result) {
      ASSERT_TRUE(d) << c.what << ": " << d.error();
      EXPECT_EQ(d->name, *c.result) << c.what;
      EXPECT_EQ(d->purchase_url, link) << c.what;
    } else {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error(), c.result.error()) << c.what;
    }
  }
}

// A link that already equals its item page is still tried again, so a passing failure such as a
// reset can recover. Without a link, the default is requested first and then the item page of the
// default id.
TEST(ShopDetail, SameUrlIsRequestedTwiceAndTheDefaultLinkIsUsedWhenNoneIsGiven) {
  const std::string item = kItem + "item.htm?id=42";
  FakeHttp http;
  http.answers = {std::unexpected("reset"s), ok(kPage)};
  ASSERT_TRUE(fetch_shop_product_detail(http.get(), item));
  EXPECT_EQ(http.urls(), (std::vector<std::string>{item, item}));

  FakeHttp fallback_http;
  fallback_http.answers = {std::unexpected("reset"s), ok(kPage)};
  ASSERT_TRUE(fetch_shop_product_detail(fallback_http.get(), std::nullopt));
  EXPECT_EQ(fallback_http.urls(),
            (std::vector<std::string>{config::kDefaultPurchaseUrl, item_url_of(config::kDefaultItemId)}));
}

// A login page or one without product data is an answer, not a failure: the result is a success
// holding the fallback record, and no second request follows. A link that breaks the rules is an
// error before anything is sent.
TEST(ShopDetail, UnreadablePagesGiveTheFallbackAndBadLinksNoRequest) {
  const std::string link = kItem + "item.htm?id=7";
  for (std::string page :
       {R"({"action": "login"} <title>x</title>)"s, "<html>nothing</html>"s, "<title>请登录</title>"s}) {
    FakeHttp http;
    // A single answer is queued, because an unreadable page must not lead to the item page.
    http.answers = {ok(page)};
    auto d = fetch_shop_product_detail(http.get(), link);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, fallback_detail(link)) << page;
  }
  EXPECT_EQ(to_json(fallback_detail(link)).dump(),
            R"({"name":"Velmori Counter 维莫里跑轮蓝牙计数器","price":"¥ —","shipFrom":"浙江","shippingNote":"包邮",)"
            R"("images":[],"purchaseUrl":")" +
                link + R"(","fromFallback":true})");

  // No answers are queued, since the refusal has to come before the client is called.
  FakeHttp none;
  auto refused = fetch_shop_product_detail(none.get(), "http://"s + config::kMarketplaceItemHost + "/item.htm");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported shop url");
  EXPECT_TRUE(none.requests.empty());
}

TEST(ShopDetail, InvalidUtf8BodiesAreReadLossily) {
  // A stray byte, a truncated three-byte sequence and a surrogate (each of its bytes replaced).
  FakeHttp http;
  // The literal ends after \xFF because the "a" that follows would otherwise be read as part of
  // the hex escape.
  http.answers = {
      ok("{\"title\": \"Wheel\xFF"
         "a\xE4\xB8\", \"location\": \"\xED\xA0\x80\"}")};
  auto d = fetch_shop_product_detail(http.get(), kItem + "item.htm?id=1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Wheel\uFFFDa\uFFFD");
  EXPECT_EQ(d->ship_from, "\uFFFD\uFFFD\uFFFD");
  // The JSON library throws when it dumps a string that is not valid UTF-8, so this shows that the
  // replacement took place before the record was filled.
  EXPECT_NO_THROW(to_json(*d).dump());
}

// The keys follow the record, not the alphabet. The library's default object type sorts its keys
// and would put fromFallback first.
TEST(ShopDetail, JsonKeysInRecordOrder) {
  ShopProductDetail d{"N", "¥1", "杭州", "包邮", {"https://a/1.jpg", "https://a/2.jpg"}, "https://x/", false};
  EXPECT_EQ(to_json(d).dump(),
            R"({"name":"N","price":"¥1","shipFrom":"杭州","shippingNote":"包邮",)"
            R"("images":["https://a/1.jpg","https://a/2.jpg"],"purchaseUrl":"https://x/","fromFallback":false})");
}

// The link holds a command substitution, both kinds of quotes and a backtick. A shell would run
// the touch and create "pwned"; passed directly, the text arrives whole. In the record, each "1"
// is the argument count of a call, followed by the argument itself.
TEST_F(FakeOpener, OpensTheLinkAsOneArgumentWithoutAShell) {
  const std::string link = kItem + "item.htm?id=1&x=$(touch " + (dir.path() / "pwned").string() + ");'`\"";
  ASSERT_TRUE(open_shop_product_in_browser("  " + link + "\t"));
  ASSERT_TRUE(open_shop_product_in_browser(std::nullopt));
  EXPECT_EQ(calls(), "1\n" + link + "\n1\n" + config::kDefaultPurchaseUrl + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(FakeOpener, FailuresOfTheLinkAndTheOpener) {
  auto refused = open_shop_product_in_browser("https://evil.example/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported shop url");
  EXPECT_EQ(calls(), "") << "a refused link opens nothing";

  // Has to come before the call, because the script reads the status file when it runs.
  exit_with(3);
  auto failed = open_shop_product_in_browser(kItem + "item.htm?id=1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open exited with status 3");
}

}  // namespace
}  // namespace tallymere::shop_product
