/*
 * Answers requests for the app scheme from the configured serve callback, so the page gets its
 * content inside the process. Registration ties the handler to a web context; a request then ends
 * either in a stream over the asset's bytes or in a not-found error.
 */
#include "platform/shell_state.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tallymere::platform::shell_detail {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ShellAsset> asset;
  // With no callback set the asset stays empty, so the request ends in the same error as a path
  // the callback does not know.
  if (g_state->config.serve) asset = g_state->config.serve(path ? path : "");
  if (!asset) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  // The bytes pass to GBytes without a copy; it frees them when the stream is done with them.
  auto body = std::make_unique<std::string>(std::move(asset->bytes));
  g_autoptr(GBytes) gb = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body.get());
  // The GBytes now owns the string through its free function; without this release the unique_ptr
  // would delete it a second time.
  body.release();
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(gb);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(gb)),
                                   asset->content_type.c_str());
}

}  // namespace

void register_app_scheme(WebKitWebContext* ctx) {
  webkit_web_context_register_uri_scheme(ctx, "app", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
}

}  // namespace tallymere::platform::shell_detail
