#pragma once
// Strict standard Base64 (RFC 4648 alphabet, canonical padding, zero trailing bits) with the
// decoder's own fault descriptions.
#include <expected>
#include <string>
#include <string_view>

namespace tallymere::base64 {

// Decoded bytes, or one of: "Invalid symbol {byte}, offset {index}.", "Invalid last symbol {byte},
// offset {index}.", "Invalid input length: {n}", "Invalid padding".
std::expected<std::string, std::string> decode_strict(std::string_view text);

}  // namespace tallymere::base64
