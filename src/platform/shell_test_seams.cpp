/*
 * Lets a WebDriver session drive the shell's existing view and applies the two environment seams
 * to that view's web context. allow_automation only switches automation on and connects a signal;
 * the rest happens when a session starts. At that point the seams are applied, the session is
 * given the application's title, and a handler is connected that hands over the view held in
 * g_state.
 */
#include "platform/shell_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tallymere::platform::shell_detail {
namespace {

// Test seams for the web view's own traffic (the framed shop page), honoured only in automation
// mode and neither turning a certificate check off:
//   TALLYMERE_WEB_PROXY        "http://127.0.0.1:port": an HTTP proxy on loopback for every request
//   TALLYMERE_WEB_TRUSTED_CERT "host,host=/path/cert.pem": that one server certificate is accepted
//                              for those hosts (every other certificate is still verified)
bool is_loopback_proxy(std::string_view uri) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
    if (!uri.starts_with(prefix)) continue;
    // What follows the prefix must be one to five digits, with one closing slash allowed: "8080/"
    // passes as "8080". A path or an "@host" after the port brings in other characters and is
    // refused, so the address cannot lead off loopback.
    std::string_view port = uri.substr(prefix.size());
    if (port.ends_with('/')) port.remove_suffix(1);
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

void apply_web_test_seams(WebKitWebContext* ctx, WebKitWebsiteDataManager* data) {
  if (const char* proxy = std::getenv("TALLYMERE_WEB_PROXY"); proxy && *proxy) {
    // A refused proxy is reported and the function goes on, since the certificate seam does not
    // depend on it.
    if (!is_loopback_proxy(proxy)) {
      std::fprintf(stderr, "TALLYMERE_WEB_PROXY ignored: only http://127.0.0.1:port, [::1] or localhost\n");
    } else {
      // Loopback stays direct: WebKitWebDriver reaches the view through it.
      const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
      g_autoptr(WebKitNetworkProxySettings) ps = webkit_network_proxy_settings_new(proxy, direct);
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
    }
  }
  if (const char* trusted = std::getenv("TALLYMERE_WEB_TRUSTED_CERT"); trusted && *trusted) {
    std::string_view entry = trusted;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "TALLYMERE_WEB_TRUSTED_CERT ignored: expected host,host=/path/cert.pem\n");
      return;
    }
    // The split is at the first "=", so the file path may itself contain that sign.
    std::string file(entry.substr(eq + 1));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (!cert) {
      std::fprintf(stderr, "TALLYMERE_WEB_TRUSTED_CERT ignored: %s\n", error->message);
      return;
    }
    std::string_view hosts = entry.substr(0, eq);
    // Takes one host per round. For "a,,b" the empty middle piece is skipped and a and b are
    // allowed; without a further comma the rest is the last host and the emptied view ends the
    // loop.
    while (!hosts.empty()) {
      std::size_t comma = hosts.find(',');
      std::string host(hosts.substr(0, comma));
      if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
      hosts = comma == std::string_view::npos ? std::string_view{} : hosts.substr(comma + 1);
    }
  }
}

// The session gets the window's own view, not a new one. on_activate creates that view as
// controlled by automation when the configuration asks for it, and on_window_destroy sets the
// pointer back to null.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_state->view; }

void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session, gpointer) {
  apply_web_test_seams(ctx, webkit_web_context_get_website_data_manager(ctx));
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_state->config.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

void allow_automation(WebKitWebContext* ctx) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace tallymere::platform::shell_detail
