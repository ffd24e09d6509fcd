#pragma once
// The page files compiled into the executable, Brotli-compressed, and the rule that serves them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallymere {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> brotli;
};

class AssetTable {
 public:
  AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {}
  // Exact key match.
  const AssetEntry* find(std::string_view key) const;

 private:
  std::vector<AssetEntry> entries_;
};

struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

// Answers a request path of the page: percent-decoded, tried as the name, the name + ".html",
// the name + "/index.html", then "index.html". None only when the document itself is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view s);
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);
std::string content_type_for(std::string_view key);

// The table compiled into the executable (generated at build time).
const AssetTable& embedded_asset_table();

}  // namespace tallymere
