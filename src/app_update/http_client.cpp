/*
 * Builds the HTTP clients for the two kinds of update request: each public function fills in only
 * its own time limits, and a shared helper adds the redirect rules and the environment's seams
 * before creating the client.
 */
#include "app_update/http_client.hpp"

namespace tallymere::app_update {
namespace {

std::expected<platform::http::Client, std::string> build(platform::http::Options o) {
  o.max_redirects = 10;
  o.allow_http_redirects = false;
  // Failing seams end the build, so no client is made without them.
  if (auto seams = platform::http::add_environment_seams(o); !seams) return std::unexpected(seams.error());
  return platform::http::Client::create(std::move(o));
}

}  // namespace

std::expected<platform::http::Client, std::string> http_client(const UpdateTimeouts& timeouts) {
  platform::http::Options o;
  o.total_timeout = timeouts.request;
  return build(std::move(o));
}

std::expected<platform::http::Client, std::string> installer_http_client(const UpdateTimeouts& timeouts) {
  platform::http::Options o;
  o.response_timeout = timeouts.request;
  o.idle_timeout = timeouts.body_idle;
  o.min_body_rate = {timeouts.min_bytes_per_second, timeouts.slow_window};
  return build(std::move(o));
}

}  // namespace tallymere::app_update
