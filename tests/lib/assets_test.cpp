/*
 * Builds tables of Brotli-compressed assets and checks which one a request path is served, with
 * its content type and decompressed bytes. The text of each asset names its key, so the served
 * bytes show which entry was chosen. Percent decoding and the refusal of broken Brotli data, on
 * which serving relies, are also checked on their own.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <map>

#include "lib/asset_table.hpp"

namespace tallymere {
namespace {

// `n` goes in as the capacity of `out` and comes back as the size written; without the resize,
// unused zero bytes would follow the stream.
std::vector<unsigned char> compress(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

class AssetLookup : public ::testing::Test {
 protected:
  AssetLookup() {
    for (const char* key : {"/index.html", "/favicon.svg", "/icons.svg", "/shop.html", "/shop.js", "/shop.css"})
      stored[key] = compress(std::string("content of ") + key);
    std::vector<AssetEntry> entries;
    for (const auto& [k, v] : stored) entries.push_back({k, v});
    table.emplace(std::move(entries));
  }
  // Declared before `table` and so destroyed after it: the keys and bytes outlive the table built
  // from them.
  std::map<std::string, std::vector<unsigned char>> stored;
  std::optional<AssetTable> table;
};

TEST_F(AssetLookup, RequestPathsFindTheirAsset) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/shop", "/shop.html", "text/html"},
      {"/shop.html/", "/shop.html", "text/html"},
      {"shop.js", "/shop.js", "text/javascript"},
      {"/shop.css", "/shop.css", "text/css"},
      {"/favicon%2Esvg", "/favicon.svg", "image/svg+xml"},
      {"/icons.svg", "/icons.svg", "image/svg+xml"},
      {"/missing.png", "/index.html", "text/html"},
      {"/a/b/c", "/index.html", "text/html"},
      {"/shop.js/extra", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
      {"/Shop.html", "/index.html", "text/html"},
      // A path ending in "/" names a folder: the shop page there would load its own relative
      // script and style sheet as the page document.
      {"/shop/", "/index.html", "text/html"},
      {"/index/", "/index.html", "text/html"},
      {"//shop.html", "/shop.html", "text/html"},
  };
  // Every path here gets an asset, since one that matches nothing falls back to /index.html. Names
  // are matched with case, after percent decoding, and ".html" may be left out.
  for (const auto& c : cases) {
    auto served = serve_asset(*table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->bytes, std::string("content of ") + c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
}

TEST_F(AssetLookup, NotFoundOnlyWithoutTheDocument) {
  std::vector<AssetEntry> entries;
  for (const auto& [k, v] : stored)
    if (k != "/index.html") entries.push_back({k, v});
  AssetTable without(std::move(entries));
  // With no document to fall back to, an unknown path finds nothing, while /shop still finds its
  // own page.
  EXPECT_FALSE(serve_asset(without, "/nothing"));
  EXPECT_TRUE(serve_asset(without, "/shop"));
}

TEST(PercentDecode, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  // Three escapes form one character, so UTF-8 can be checked only after the bytes are joined.
  EXPECT_EQ(percent_decode("%E4%B8%AD"), "\xE4\xB8\xAD");
  // The byte FF never occurs in UTF-8 and becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
}

TEST(EmbeddedAssets, BrotliStreamsAreChecked) {
  std::vector<unsigned char> garbage = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(garbage));
}

}  // namespace
}  // namespace tallymere
