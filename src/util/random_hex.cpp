/*
 * Draws bytes from the kernel's random source and spells each as two hex digits, so 4 bytes give 8
 * characters.
 */
#include "util/random_hex.hpp"

#include <sys/random.h>

#include <algorithm>

#include <fmt/format.h>

namespace tallymere {

std::string random_hex(std::size_t n_bytes) {
  unsigned char bytes[16];
  n_bytes = std::min(n_bytes, sizeof bytes);
  std::size_t got = 0;
  while (got < n_bytes) {
    // getrandom may deliver fewer bytes than asked; the next round fills the rest.
    ssize_t n = getrandom(bytes + got, n_bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < n_bytes; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace tallymere
