/*
 * Carries one page request over to the HTTP client and its answer back. A failure in the test
 * seams, in creating the client or in the request itself returns as an error string, while a
 * response is passed on with its status and body.
 */
#include "shop_product/http_get.hpp"

#include "platform/http.hpp"

namespace tallymere::shop_product {

namespace http = platform::http;

std::expected<PageResponse, std::string> https_get(const PageRequest& request) {
  http::Options o;
  o.total_timeout = request.timeout;
  o.max_redirects = request.max_redirects;
  o.allow_http_redirects = true;
  o.max_body_bytes = request.max_body_bytes;
  if (auto seams = http::add_environment_seams(o); !seams) return std::unexpected(seams.error());
  auto client = http::Client::create(std::move(o));
  if (!client) return std::unexpected(std::move(client.error()));

  std::vector<http::Header> headers;
  headers.reserve(request.headers.size());
  for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
  auto r = client->get(request.url, headers);
  if (!r) return std::unexpected(std::move(r.error().description));

  std::string_view reason = http::reason_phrase(r->head.status);
  // The phrase for -1, which is no real status, serves as the mark of an unknown code; such a
  // status gets an empty reason.
  if (reason == http::reason_phrase(-1)) reason = {};
  return PageResponse{r->head.status, std::string(reason), std::move(r->body)};
}

}  // namespace tallymere::shop_product
