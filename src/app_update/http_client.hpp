#pragma once
// The HTTP client of the update commands: HTTPS with certificate checks, at most 10 redirects,
// all of them to HTTPS, and the test seams of the environment. Built anew for every call.
#include <chrono>
#include <expected>
#include <string>

#include "platform/http.hpp"

namespace tallymere::app_update {

struct UpdateTimeouts {
  // The description: the whole request, body included. The installer: up to the response status.
  std::chrono::milliseconds request = std::chrono::seconds(600);
  // The installer's body: the longest time without a byte.
  std::chrono::milliseconds body_idle = std::chrono::seconds(60);
};

// For the update description: one limit on the whole request.
std::expected<platform::http::Client, std::string> http_client(const UpdateTimeouts& timeouts = {});
// For the installer: a limit up to the response, then an idle limit on the body but none on its
// whole length, so a slow line can still fetch a large installer.
std::expected<platform::http::Client, std::string> installer_http_client(const UpdateTimeouts& timeouts = {});

}  // namespace tallymere::app_update
