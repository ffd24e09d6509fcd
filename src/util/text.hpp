#pragma once
// Text helpers shared by every owner: UTF-8 checks, lossy decoding and Unicode trimming.
#include <cstddef>
#include <string>
#include <string_view>

namespace tallymere::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// Trims Unicode White_Space at both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view s);
// Number of Unicode scalar values of valid UTF-8.
std::size_t scalar_count(std::string_view s);

}  // namespace tallymere::text
