#pragma once
// The HTTP client of the update commands: HTTPS with certificate checks, at most 10 redirects,
// all of them to HTTPS, and the test seams of the environment. Built anew for every call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/http.hpp"

namespace tallymere::app_update {

struct UpdateTimeouts {
  // The description: the whole request, body included. The installer: up to the response status.
  std::chrono::milliseconds request = std::chrono::seconds(600);
  // The installer's body: the longest time without a byte.
  std::chrono::milliseconds body_idle = std::chrono::seconds(60);
  // The installer's body: fewer bytes than this per second, over any `slow_window`, fails it, so
  // a trickle cannot hold the one download slot for ever.
  std::uint64_t min_bytes_per_second = 1024;
  std::chrono::milliseconds slow_window = std::chrono::seconds(60);
};

// For the update description: one limit on the whole request.
std::expected<platform::http::Client, std::string> http_client(const UpdateTimeouts& timeouts = {});
// For the installer: a limit up to the response, then an idle limit and a least rate on the body
// but none on its whole length, so a slow line can still fetch a large installer.
std::expected<platform::http::Client, std::string> installer_http_client(const UpdateTimeouts& timeouts = {});

}  // namespace tallymere::app_update
