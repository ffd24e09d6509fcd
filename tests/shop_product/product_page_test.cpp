/*
 * Checks how product details are read from the raw text of a shop page. parse_product_html first
 * turns away login pages, then takes a name from quoted keys or the page title, without which
 * there is no product. Price, origin and shipping note fall back to placeholders instead, and
 * pictures are gathered from the text after certain keys and then from the whole page.
 * json_string_value and normalize_image_url, which handle one value each, are also tested alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.hpp"
#include "shop_product/product_page.hpp"
#include "util/text.hpp"

namespace tallymere::shop_product {
namespace {

using namespace std::string_literals;

// Hosts and domains come from the configuration, so the expected values follow a change there.
const std::string kLink = "https://"s + config::kMarketplaceItemHost + "/item.htm?id=1";
const std::string kCdn0 = config::kImageCdnDomains[0];
const std::string kCdn1 = config::kImageCdnDomains[1];
const std::string kCdn2 = config::kImageCdnDomains[2];

std::optional<ShopProductDetail> parse(const std::string& html) { return parse_product_html(html, kLink); }

// `body` padded with spaces to exactly `size` bytes.
std::string page_of_size(std::string body, std::size_t size) {
  // The size is in bytes. The body must not be longer than that, or resize would cut off its end
  // and a marker with it.
  body.resize(size, ' ');
  return body;
}

// The quoted itemTitle wins over the title element. Pictures keep key order, with auctionImages
// before descUrl; a link that starts with // gains https: and the query after ? is dropped.
TEST(ProductPage, ReadsAnItemPage) {
  std::string html = R"(<html><head><title>Other-淘宝网</title></head><script>var g = {
    "itemTitle" : "Wheel \"Pro\" counter", "priceText": "￥ 98.00", "sendCity": "广东佛山",
    "freight": "快递 免邮", "auctionImages": ["//)" +
                     kCdn0 + R"(/a.jpg?x=1", "https://)" + kCdn2 + R"(/b.png"], "descUrl": "https://)" + kCdn1 +
                     R"(/c.jpg"};</script></html>)";
  auto d = parse(html);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Wheel \"Pro\" counter");
  EXPECT_EQ(d->price, "￥ 98.00");
  EXPECT_EQ(d->ship_from, "广东佛山");
  EXPECT_EQ(d->shipping_note, "快递 免邮");
  EXPECT_EQ(d->images, (std::vector<std::string>{"https://" + kCdn0 + "/a.jpg", "https://" + kCdn2 + "/b.png",
                                                 "https://" + kCdn1 + "/c.jpg"}));
  EXPECT_EQ(d->purchase_url, kLink);
  EXPECT_FALSE(d->from_fallback);
}

TEST(ProductPage, LoginPagesAreShortPagesWithAMarker) {
  const std::string named = R"({"title": "Wheel", )";
  const std::string marker = R"("action": "login")";
  for (const std::string& mark :
       {marker, "https://"s + config::kLoginPageHosts[0] + "/", "//"s + config::kLoginPageHosts[1] + "/x"}) {
    // The limit is 12000 bytes: a page of 11999 with a marker is refused, while one of 12000 is
    // read as a product despite it.
    EXPECT_FALSE(parse(page_of_size(named + mark, 11999))) << mark;
    auto long_page = parse(page_of_size(named + mark, 12000));
    ASSERT_TRUE(long_page) << mark;
    EXPECT_EQ(long_page->name, "Wheel");
  }
  EXPECT_TRUE(parse(page_of_size(named + R"("action":"login")", 200))) << "only the marker with one space";
}

TEST(ProductPage, TextValueOfAKey) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {R"("title" :
         "Wheel")",
       "Wheel"},
      {"\"title\"\t:\r\n\"Wheel\"", "Wheel"},
      {R"("title": "", "title": "B")", "B"},
      {R"("title": "  ", "title": "B")", "B"},
      {R"("title": 5, "title": "B")", "B"},
      {R"("title": {"title": "inner"}})", "inner"},
      {R"("title" "x")", std::nullopt},
      {R"("title":)", std::nullopt},
      {R"("title": )", std::nullopt},
      {R"("subtitle": "x", "title_": "y")", std::nullopt},
      {R"(\"title\":\"x\")", std::nullopt},
      {R"("title": "a\"b")", R"(a"b)"},
      {R"("title": "a\\", "x")", R"(a\\)"},
      {R"("title": "a\/b\u002Fc")", "a/b/c"},
      {R"("title": "a\nb\rc")", "a bc"},
      {R"("title": "a\tb\u0041")", R"(a\tb\u0041)"},
      {R"("title": "runs to the end)", "runs to the end"},
      {R"("title": "ends in a backslash\)", R"(ends in a backslash\)"},
      {"\"title\": \"\u3000 维莫里 \u00A0\"", "维莫里"},
      {R"("title": "\r", "title": "C")", "C"},
      {R"("title": " \n ", "title": "C")", " "},
  };
  // Blankness is judged after decoding. A lone \r decodes to nothing, so the search goes on to
  // "C", whereas \n decodes to a space and is returned.
  for (const auto& c : cases) EXPECT_EQ(json_string_value(c.text, "title"), c.value) << c.text;
  // Decoded after trimming: an escaped line break at an end becomes a space that stays.
  EXPECT_EQ(json_string_value(R"("k": "x\n")", "k"), "x ");
}

// The site name is taken off the end repeatedly, with its hyphen or underscore, so three suffixes
// still leave "A". In "-淘宝网_淘宝网" the underscore form goes first and the rest then loses the bare
// name alone, which leaves the hyphen. A blank title gives no product, but one made up of the site
// name gives a product with an empty name.
TEST(ProductPage, NameFallsBackToThePageTitle) {
  struct Case {
    std::string html;
    std::optional<std::string> name;
  } cases[] = {
      {"<TITLE>  Wheel counter-淘宝网 </Title>", "Wheel counter"},
      {"<title>A_淘宝网-淘宝网-淘宝网</title>", "A"},
      {"<title>A淘宝网淘宝网 </title>", "A"},
      {"<title>淘宝网</title>", ""},
      {"<title>-淘宝网_淘宝网</title>", "-"},
      {"</title><title>Late</title>", "Late"},
      {R"(<title lang="zh">Wheel</title>)", std::nullopt},
      {"<title>Wheel", std::nullopt},
      {"<title> \u3000 </title>", std::nullopt},
      {"<title>登录 - 淘宝网</title>", std::nullopt},
      {R"("itemTitle": "Key wins" <title>Title</title>)", "Key wins"},
      {R"("title": "", "subject": "Subject" <title>Title</title>)", "Subject"},
      {R"("title": 3 <title>Title</title>)", "Title"},
      {"no product here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse(c.html);
    // No name means no product at all, so presence is compared before the name is read.
    ASSERT_EQ(d.has_value(), c.name.has_value()) << c.html;
    if (d) {
      EXPECT_EQ(d->name, *c.name) << c.html;
    }
  }
}

// Each field tries its keys in turn and skips values that do not fit. A price needs more than
// words, so "面议" gives way to 30, and ¥ is added unless a sign is there. An origin may take 32
// bytes, not characters: ten Chinese characters make 30 and pass, eleven make 33 and fail. A
// shipping note counts only if it speaks of free or included shipping; failing that, 包邮 anywhere
// in the page is enough.
TEST(ProductPage, PriceShipFromAndShippingNote) {
  const std::string name = R"("title": "W", )";
  const std::string ten = "黑龙江省齐齐哈尔市区";  // 10 characters, 30 bytes
  struct Case {
    std::string fields;
    std::string price, ship_from, note;
  } cases[] = {
      {"", "¥ —", "—", "—"},
      {R"("price": "25.80")", "¥25.80", "—", "—"},
      {R"("price": " ¥25 ")", "¥25", "—", "—"},
      {R"("price": "￥25")", "￥25", "—", "—"},
      {R"("priceText": "面议", "price": "30")", "¥30", "—", "—"},
      {R"("originalPrice": "99", "promoPrice": "88")", "¥88", "—", "—"},
      {R"("price": "free")", "¥ —", "—", "—"},
      {R"("location": ")" + ten + R"(")", "¥ —", ten, "—"},
      {R"("location": ")" + ten + R"(州", "sendCity": "杭州")", "¥ —", "杭州", "—"},
      {R"("location": ")" + std::string(32, 'a') + R"(", "prov": "b")", "¥ —", std::string(32, 'a'), "—"},
      {R"("location": ")" + std::string(33, 'a') + R"(", "prov": "b")", "¥ —", "b", "—"},
      {R"("location": " \n ", "area": "浙江")", "¥ —", "浙江", "—"},
      {R"(<p>全场包邮</p> "freight": "10元")", "¥ —", "—", "包邮"},
      {R"("freight": "10元", "postage": "包运费险")", "¥ —", "—", "包运费险"},
      {R"("shipping": "满99免邮")", "¥ —", "—", "满99免邮"},
      {R"("freight": "包\r邮")", "¥ —", "—", "包邮"},
      {R"("freight": "10元")", "¥ —", "—", "—"},
  };
  for (const auto& c : cases) {
    auto d = parse(name + c.fields);
    ASSERT_TRUE(d) << c.fields;
    EXPECT_EQ(d->price, c.price) << c.fields;
    EXPECT_EQ(d->ship_from, c.ship_from) << c.fields;
    EXPECT_EQ(d->shipping_note, c.note) << c.fields;
  }
}

// Quotes and blanks around the candidate are stripped before the scheme is checked. The scheme is
// matched in lower case and has to be http, https or a bare //, so a domain without one is
// refused.
TEST(ProductPage, PictureUrls) {
  struct Case {
    std::string candidate;
    std::optional<std::string> url;
  } cases[] = {
      {"//" + kCdn0 + "/a.jpg", "https://" + kCdn0 + "/a.jpg"},
      {" \"\"https://" + kCdn1 + "/a.jpg?w=400\"\n ", "https://" + kCdn1 + "/a.jpg"},
      {"http://" + kCdn2 + "/a.jpg", "http://" + kCdn2 + "/a.jpg"},
      {"https://other.example/a.jpg?via=" + kCdn0, "https://other.example/a.jpg"},
      {"https://other.example/a.jpg", std::nullopt},
      {"HTTPS://" + kCdn0 + "/a.jpg", std::nullopt},
      {"ftp://" + kCdn0 + "/a.jpg", std::nullopt},
      {kCdn0 + "/a.jpg", std::nullopt},
      {"//", std::nullopt},
      {"\"/\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_image_url(c.candidate), c.url) << c.candidate;
}

TEST(ProductPage, PicturesFromKeyWindowsThenThePage) {
  auto url = [](const std::string& cdn, int i) { return "https://" + cdn + "/p" + std::to_string(i) + ".jpg"; };
  auto quoted = [](const std::string& u) { return "\"" + u + "\""; };
  // The page-wide scan names only the first two domains; the third counts in key windows alone.
  std::string html = R"("title": "W", )" + quoted(url(kCdn2, 90));
  // Odd numbers go to the first domain and even ones to the third, so only p5, p7 and so on can be
  // found by the page-wide scan.
  for (int i = 4; i < 30; ++i) html += " " + quoted(url(i % 2 ? kCdn0 : kCdn2, i));
  html += " \"picList\": [" + quoted(url(kCdn1, 1)) + "," + quoted(url(kCdn2, 2)) + "], \"myimages\": [" +
          quoted(url(kCdn0, 3)) + "," + quoted(url(kCdn1, 1)) + "]";
  auto d = parse(html);
  ASSERT_TRUE(d);
  // "images" matches inside "myimages" and comes before "picList" in key order.
  std::vector<std::string> want = {url(kCdn0, 3), url(kCdn1, 1), url(kCdn2, 2)};
  // Then the first two domains page-wide, in page order, up to twelve.
  for (int i = 5; want.size() < 12; i += 2) want.push_back(url(kCdn0, i));
  // Three pictures come from the key windows, with the repeated p1 listed once. Nine more, p5 to
  // p21, fill the list to twelve, and p23 to p29 are left out.
  EXPECT_EQ(d->images, want);
}

TEST(ProductPage, KeyWindowsEndOnCharacterBoundaries) {
  // The window starts at byte 1 and "中" occupies bytes 8000..8002, so the window's 8000-byte
  // point (byte 8001) falls inside it.
  std::string head = R"("detailImages": [")";
  std::string picture = "https://" + kCdn2 + "/p";
  // The padding makes everything before "中" exactly 8000 bytes long, whatever the length of the
  // configured domain.
  std::string filler(8000 - head.size() - picture.size(), ' ');
  std::string html = head + filler + picture + "中文\"], \"title\": \"W\"";
  ASSERT_EQ(html.find("detailImages"), 1u);
  ASSERT_EQ(html.find("中"), 8000u);
  auto d = parse(html);
  ASSERT_TRUE(d);
  // The window has to step back from byte 8001 to 8000. A cut at 8001 would leave the first byte
  // of "中" on the end of the link. The third domain is used because the page-wide scan cannot
  // supply it.
  EXPECT_EQ(d->images, std::vector<std::string>{picture});
  for (const auto& u : d->images) EXPECT_TRUE(text::is_valid_utf8(u)) << u;
}

}  // namespace
}  // namespace tallymere::shop_product
