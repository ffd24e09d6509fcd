#pragma once
// Names nobody can guess: tokens, temporary file names, the paths of binary replies.
#include <cstddef>
#include <string>

namespace tallymere {

// `n_bytes` (at most 16) bytes of the kernel's random source as lower-case hex digits.
std::string random_hex(std::size_t n_bytes);

}  // namespace tallymere
