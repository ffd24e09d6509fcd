#include "platform/shell.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bridge_script.hpp"
#include "platform/owned_ref.hpp"

namespace tallymere::platform {
namespace {

struct State {
  ShellConfig config;
  ShellCommandHandler on_command;
  const std::function<void()>* setup = nullptr;
  std::string token;
  std::string start_uri;  // the page document
  GtkApplication* app = nullptr;
  bool activated = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
};

State* g_state = nullptr;

std::string random_hex(std::size_t n_bytes) {
  unsigned char bytes[16];
  n_bytes = std::min(n_bytes, sizeof bytes);
  std::size_t got = 0;
  while (got < n_bytes) {
    ssize_t n = getrandom(bytes + got, n_bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < n_bytes; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string random_token() { return random_hex(16); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// JSON string literal of a text (the payload of failure replies).
std::string json_quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON string text in which every escape of a lone surrogate (JSON.stringify writes those as
// escapes) is replaced by the escape of U+FFFD, which a JSON reader then accepts.
std::string without_lone_surrogates(std::string_view json) {
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = json[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const int u = escape_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.append(json.substr(i, std::min<std::size_t>(2, json.size() - i)));
    i += 2;
  }
  return out;
}

// The command name as the bridge sent it, whole: reading it as a C string would end it at a NUL
// and drop what follows a lone surrogate, and a cut name could match another command.
std::optional<std::string> command_name(std::string_view json_text) {
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded()) v = nlohmann::json::parse(without_lone_surrogates(json_text), nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

gboolean drain_queue(gpointer) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(g_state->queue_mutex);
      if (g_state->queue.empty()) {
        g_state->drain_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(g_state->queue.front());
      g_state->queue.pop_front();
    }
    fn();
  }
}

std::string string_property(JSCValue* obj, const char* name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(obj, name);
  if (!v || !jsc_value_is_string(v)) return {};
  g_autofree char* s = jsc_value_to_string(v);
  return s ? s : "";
}

// Replies to one message of the page through the ordered queue.
// The message value is kept for its context, in which the reply value is made. (A context of our
// own would be a JavaScript context of the UI process, which stops automation from starting.)
// The reply may be given (and its last copy dropped) on any thread, but both references belong to
// the UI thread: they are released there.
ShellReply make_reply(JSCValue* message, WebKitScriptMessageReply* reply) {
  struct Holder {
    OwnedRef<JSCValue, g_object_unref> message;
    OwnedRef<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  };
  auto release_on_ui_thread = [](Holder* h) {
    g_main_context_invoke(nullptr, [](gpointer p) {
      delete static_cast<Holder*>(p);
      return G_SOURCE_REMOVE;
    }, h);
  };
  auto holder = std::shared_ptr<Holder>(
      new Holder{OwnedRef<JSCValue, g_object_unref>(JSC_VALUE(g_object_ref(message))),
                 OwnedRef<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
                     webkit_script_message_reply_ref(reply))},
      release_on_ui_thread);
  return [holder](bool ok, std::string payload) {
    std::string envelope = ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", payload)
                              : fmt::format("{{\"ok\":false,\"error\":{}}}", json_quote(payload));
    Shell::post([holder, envelope = std::move(envelope)] {
      g_autoptr(JSCValue) v = jsc_value_new_string(jsc_value_get_context(holder->message.get()), envelope.c_str());
      webkit_script_message_reply_return_value(holder->reply.get(), v);
    });
  };
}

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri ? uri : "";
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  ShellReply respond = make_reply(value, reply);
  if (!jsc_value_is_object(value) || string_property(value, "token") != g_state->token || !g_state->view ||
      !is_app_page(g_state->view)) {
    respond(false, "the command bridge is only open to the application's own page");
    return TRUE;
  }
  std::string kind = string_property(value, "kind");
  if (kind == "version") {
    respond(true, json_quote(g_state->config.version));
  } else if (kind == "invoke") {
    auto name = command_name(string_property(value, "cmd"));
    if (!name) respond(false, "the command name is not a text");
    else g_state->on_command(std::move(*name), string_property(value, "args"), respond);
  } else {
    respond(false, "unknown bridge request");
  }
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ShellAsset> asset;
  if (g_state->config.serve) asset = g_state->config.serve(path ? path : "");
  if (!asset) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  // The bytes pass to GBytes without a copy; it frees them when the stream is done with them.
  auto body = std::make_unique<std::string>(std::move(asset->bytes));
  g_autoptr(GBytes) gb = g_bytes_new_with_free_func(body->data(), body->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, body.get());
  body.release();
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(gb);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(gb)), asset->content_type.c_str());
}

// The page document itself: the start page of the app origin, with or without a fragment.
bool is_page_document(std::string_view uri) {
  if (const std::size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  return uri == g_state->start_uri;
}

// The top-level view shows the page document and nothing else: it loads it at start and when the
// page reloads itself; any other top-level load, of another origin or another address of the app
// origin, is refused, so no framed or linked content can replace or reload the window under a
// running collection. New windows are never opened.
//
// WebKitGTK's navigation decision does not tell which frame a navigation loads into (frames load
// through it too), so the frame is told apart where the response comes: the main resource of the
// main frame. A navigation that names the top window as its target is top-level by construction
// and is refused before any request is made. A framed page cannot navigate the top window at all
// unless its frame's sandbox allows it (the Buy tab's does not).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* frame = webkit_navigation_action_get_frame_name(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (frame && std::string_view(frame) == "_top" && !is_page_document(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (!is_page_document(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- Downloads of the page ----------------------------------------------------------------------
// The page saves a file it made itself (the fallback CSV of a failed export) as a download of the
// web view. The user chooses where it goes in the native save dialog, which proposes the page's
// file name; a cancel writes nothing. Only downloads of the page's own objects are taken: a framed
// page of another origin gets no dialog.
// WebKit writes the download to a temporary file beside the chosen one, which replaces the chosen
// file only once it is complete: a download that fails (a full disk, say) leaves an existing file
// as it was, and no temporary file behind.

constexpr std::string_view kDownloadDialogTitle = "保存文件";

bool is_page_download(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string_view u = uri ? uri : "";
  if (u.starts_with("blob:")) u.remove_prefix(5);
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

// The save dialog for a proposed file name: its extension (when it has a plain one) as the filter.
SaveDialogRequest download_dialog_request(std::string name) {
  SaveDialogRequest request{std::string(kDownloadDialogTitle), {}, {}, std::move(name)};
  const std::string& n = request.default_name;
  const std::size_t dot = n.rfind('.');
  if (dot != std::string::npos && dot > 0 && n.size() - dot - 1 <= 8 && dot + 1 < n.size()) {
    std::string ext = n.substr(dot + 1);
    if (std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); })) {
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.filter_name = ext;
      for (char& c : request.filter_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      request.extensions = {ext};
    }
  }
  return request;
}

// The file name the page proposed, without any folder part.
std::string proposed_file_name(const char* suggested) {
  std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

namespace fs = std::filesystem;

// Where one download goes: the chosen file, and the temporary file WebKit writes meanwhile.
struct DownloadTarget {
  fs::path target, temp;
  bool failed = false;
};

// A new, empty temporary file in the folder of `target`, made by us (so ours to remove), or none
// when the folder takes no new file.
std::optional<fs::path> reserve_temp_beside(const fs::path& target) {
  // A long chosen name would make a temporary name over the file system's limit.
  std::string stem = target.filename().string();
  if (stem.size() > 200) stem = "download";
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target.parent_path() / fmt::format(".{}.{}.part", stem, random_hex(6));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, "download not saved: cannot create a file in %s: %s\n", target.parent_path().c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The complete temporary file takes the place of the chosen one: written through to the disk
// first, with the mode of the file it replaces.
// Returns the system's error text when it cannot.
std::optional<std::string> replace_with_temp(const DownloadTarget& t) {
  const int fd = ::open(t.temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat old {};
  if (::stat(t.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) return std::strerror(synced);
  if (::rename(t.temp.c_str(), t.target.c_str()) != 0) return std::strerror(errno);
  const fs::path folder = t.target.parent_path().empty() ? fs::path(".") : t.target.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* t = static_cast<DownloadTarget*>(data);
  t->failed = true;
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    std::fprintf(stderr, "download to %s failed: %s\n", t->target.c_str(), error ? error->message : "unknown error");
}

// Emitted last, after "failed" when the download failed or was cancelled.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* t = static_cast<DownloadTarget*>(data);
  if (!t->failed) {
    const std::optional<std::string> error = replace_with_temp(*t);
    if (!error) return;
    std::fprintf(stderr, "download not saved to %s: %s\n", t->target.c_str(), error->c_str());
  }
  std::error_code ec;
  fs::remove(t->temp, ec);
}

void choose_download_destination(WebKitDownload* download, const std::string& name) {
  std::optional<fs::path> path;
  if (g_state && g_state->config.choose_download_path)
    path = g_state->config.choose_download_path(download_dialog_request(name));
  std::optional<fs::path> temp;
  if (path) temp = reserve_temp_beside(*path);
  if (!temp) {
    webkit_download_cancel(download);
    return;
  }
  // The dialog has asked about replacing an existing file already; the temporary file is ours.
  auto* target = new DownloadTarget{*path, *temp};
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), target);
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), target,
                        [](gpointer p, GClosure*) { delete static_cast<DownloadTarget*>(p); }, GConnectFlags{});
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, temp->c_str());
}

gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  // Answered from the main loop after this emission: the dialog's nested loop never runs inside
  // WebKit's signal. The download waits until a destination is set or it is cancelled.
  struct Pending {
    OwnedRef<WebKitDownload, g_object_unref> download;
    std::string name;
  };
  auto* pending = new Pending{OwnedRef<WebKitDownload, g_object_unref>(WEBKIT_DOWNLOAD(g_object_ref(download))),
                              proposed_file_name(suggested)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        choose_download_destination(static_cast<Pending*>(p)->download.get(), static_cast<Pending*>(p)->name);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<Pending*>(p); });
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (!is_page_download(download)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), nullptr);
}

// Test seams for the web view's own traffic (the framed shop page), honoured only in automation
// mode and neither turning a certificate check off:
//   TALLYMERE_WEB_PROXY        "http://127.0.0.1:port": an HTTP proxy on loopback for every request
//   TALLYMERE_WEB_TRUSTED_CERT "host,host=/path/cert.pem": that one server certificate is accepted
//                              for those hosts (every other certificate is still verified)
bool is_loopback_proxy(std::string_view uri) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
    if (!uri.starts_with(prefix)) continue;
    std::string_view port = uri.substr(prefix.size());
    if (port.ends_with('/')) port.remove_suffix(1);
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

void apply_web_test_seams(WebKitWebContext* ctx, WebKitWebsiteDataManager* data) {
  if (const char* proxy = std::getenv("TALLYMERE_WEB_PROXY"); proxy && *proxy) {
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
    std::string file(entry.substr(eq + 1));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (!cert) {
      std::fprintf(stderr, "TALLYMERE_WEB_TRUSTED_CERT ignored: %s\n", error->message);
      return;
    }
    std::string_view hosts = entry.substr(0, eq);
    while (!hosts.empty()) {
      std::size_t comma = hosts.find(',');
      std::string host(hosts.substr(0, comma));
      if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
      hosts = comma == std::string_view::npos ? std::string_view{} : hosts.substr(comma + 1);
    }
  }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  return g_state->view;
}

void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session, gpointer) {
  apply_web_test_seams(ctx, webkit_web_context_get_website_data_manager(ctx));
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_state->config.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_view_close(WebKitWebView*, gpointer) { Shell::destroy_window(); }

void on_window_destroy(GtkWidget*, gpointer) {
  g_state->window = nullptr;
  g_state->view = nullptr;
  if (g_state->app) g_application_quit(G_APPLICATION(g_state->app));
}

// The first activation of the running instance creates the window, sets up and loads the page;
// a later one (another start of the application) presents the window.
void on_activate(GApplication*, gpointer) {
  State& st = *g_state;
  if (st.window) {
    gtk_window_present(GTK_WINDOW(st.window));
    return;
  }
  if (st.activated) return;
  st.activated = true;
  const ShellConfig& cfg = st.config;

  // Website data (the page's local storage) lives in the application's own directories.
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", cfg.website_data_dir.empty() ? nullptr : cfg.website_data_dir.c_str(),
      "base-cache-directory", cfg.website_cache_dir.empty() ? nullptr : cfg.website_cache_dir.c_str(), nullptr);
  // The view keeps its own references to the context, the content manager and the settings.
  g_autoptr(WebKitWebContext) ctx = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(ctx, "app", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (cfg.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::tallymere", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tallymere", nullptr);
  // The bridge is defined in the top frame of the app origin before any page script runs. The
  // token is known only to the script (and the native side), so a framed page of another origin
  // that posts to the message handler directly is refused.
  std::string script = replace_all(std::string(bridge_script()), "@TOKEN@", st.token);
  g_autoptr(WebKitUserScript) us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Floating until the window takes it; the window owns it from then on.
  st.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         cfg.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(st.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(st.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(st.view, "close", G_CALLBACK(on_view_close), nullptr);

  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(st.window), st.app);
  gtk_window_set_title(GTK_WINDOW(st.window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st.window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(st.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!cfg.icon_rgba.empty()) {
    // The pixels stay in the configuration, which lives as long as the shell.
    g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_data(cfg.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         cfg.icon_width, cfg.icon_height, cfg.icon_width * 4,
                                                         nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(st.window), icon);
  }
  gtk_container_add(GTK_CONTAINER(st.window), GTK_WIDGET(st.view));
  g_signal_connect(st.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  gtk_widget_show_all(st.window);

  // Setup runs before the page loads, so every command the page sends finds the states ready.
  (*st.setup)();

  webkit_web_view_load_uri(st.view, st.start_uri.c_str());
}

}  // namespace

int Shell::run(ShellConfig config, const std::function<void()>& setup, ShellCommandHandler on_command) {
  if (!config.automation) {
    // The inspector stays off: no remote inspector either, whatever the environment says.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  static State state;
  g_state = &state;
  state.config = std::move(config);
  state.on_command = std::move(on_command);
  state.setup = &setup;
  state.token = random_token();
  state.start_uri = fmt::format("{}/{}", kAppOrigin, state.config.start_page);
  const ShellConfig& cfg = state.config;
  if (!cfg.program.empty() && !g_get_prgname()) {
    g_autofree char* name = g_path_get_basename(cfg.program.c_str());
    g_set_prgname(name);
  }

  // Registering decides whether this process is the running instance; a later start only has the
  // running one present its window. A run for automation always runs on its own: when the
  // identifier is taken (another test, say) it runs unregistered.
  const char* id = cfg.application_id.empty() ? nullptr : cfg.application_id.c_str();
  OwnedRef<GtkApplication, g_object_unref> app(gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS));
  g_autoptr(GError) error = nullptr;
  bool registered = g_application_register(G_APPLICATION(app.get()), nullptr, &error);
  if (cfg.automation && (!registered || g_application_get_is_remote(G_APPLICATION(app.get())))) {
    app.reset(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));
    g_clear_error(&error);
    registered = g_application_register(G_APPLICATION(app.get()), nullptr, &error);
  }
  if (!registered) {
    std::fprintf(stderr, "cannot start the application: %s\n", error ? error->message : "registration failed");
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(app.get()))) {
    // Hands the activation to the running instance and returns once it is sent.
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display: GTK could not be initialised\n");
    return 1;
  }
  state.app = app.get();
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  state.app = nullptr;
  return status != 0 ? status : state.exit_status;
}

void Shell::post(std::function<void()> fn) {
  if (!g_state) return;
  std::lock_guard lock(g_state->queue_mutex);
  g_state->queue.push_back(std::move(fn));
  if (!g_state->drain_scheduled) {
    g_state->drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

void Shell::emit(std::string event, std::string payload_json) {
  post([event = std::move(event), payload = std::move(payload_json)] {
    if (!g_state->view) return;
    // Event name and payload travel as arguments, never as script text.
    std::string body = fmt::format("const f = window[\"__tallymereEmit_{}\"]; if (f) f(event, payload);", g_state->token);
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The call borrows the arguments (transfer none) and never sinks them: a floating reference
    // handed to it would never be freed. Owned here, released when the call has copied them.
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_builder_end(&b));
    webkit_web_view_call_async_javascript_function(g_state->view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
}

bool Shell::set_title(const std::string& title) {
  if (!g_state || !g_state->window) return false;
  gtk_window_set_title(GTK_WINDOW(g_state->window), title.c_str());
  return true;
}

bool Shell::destroy_window() {
  if (!g_state || !g_state->window) return false;
  gtk_widget_destroy(g_state->window);
  return true;
}

void Shell::quit(int status) {
  if (!g_state) std::exit(status);
  g_state->exit_status = status;
  if (g_state->window) {
    GtkWidget* w = g_state->window;
    g_state->window = nullptr;
    g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(on_window_destroy), nullptr);
    gtk_widget_destroy(w);
    g_state->view = nullptr;
  }
  if (g_state->app) g_application_quit(G_APPLICATION(g_state->app));
}

}  // namespace tallymere::platform
