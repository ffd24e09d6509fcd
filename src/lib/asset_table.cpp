/*
 * Looks up, decompresses and types the embedded page files. serve_asset turns a request path into
 * a short list of keys, asks AssetTable::find for each in turn, and hands the first hit to
 * brotli_decompress and content_type_for. The functions keep no state between calls, so a file is
 * decompressed again on each request.
 */
#include "lib/asset_table.hpp"

#include <brotli/decode.h>

#include "util/text.hpp"

namespace tallymere {

const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  unsigned char buf[1 << 16];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Input that ends before the stream does leaves the loop with NEEDS_MORE_INPUT, so a truncated
  // asset gives none rather than its first part.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A `%` without two hex digits after it stays as it is: "%4A" gives 4 * 16 + 10 = 74, "J",
    // while "%4" and "%zz" pass through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      raw += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      raw += s[i];
    }
  }
  return text::lossy_utf8(raw);
}

std::string content_type_for(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // A path ending in "/" names a folder, never a file of the same name with ".html": a page served
  // there would resolve its relative script and style sheet inside that folder.
  const bool folder = !path.empty() && path.back() == '/';
  if (folder) path.remove_suffix(1);
  // The folder test came before decoding, so a path ending in "%2F" does not count as a folder.
  std::string decoded = percent_decode(path);
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }
  auto key_of = [](const std::string& n) { return n.starts_with('/') ? n : "/" + n; };
  // "/guide" tries /guide, /guide.html, /guide/index.html and /index.html; "/guide/" leaves out
  // /guide.html.
  std::vector<std::string> candidates{name};
  if (!folder) candidates.push_back(name + ".html");
  candidates.push_back(name + "/index.html");
  candidates.push_back("index.html");
  for (const std::string& candidate : candidates) {
    std::string key = key_of(candidate);
    if (const AssetEntry* e = table.find(key)) {
      auto bytes = brotli_decompress(e->brotli);
      if (!bytes) return std::nullopt;
      // The type follows the key that matched, not the request: "/guide" answered by /guide.html
      // is text/html.
      return ServedAsset{std::move(*bytes), content_type_for(key)};
    }
  }
  return std::nullopt;
}

}  // namespace tallymere
