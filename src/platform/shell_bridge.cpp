#include "platform/shell_state.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bridge_script.hpp"
#include "platform/owned_ref.hpp"
#include "util/random_hex.hpp"

namespace tallymere::platform::shell_detail {
namespace {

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
    g_main_context_invoke(
        nullptr,
        [](gpointer p) {
          delete static_cast<Holder*>(p);
          return G_SOURCE_REMOVE;
        },
        h);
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

}  // namespace

std::string random_token() { return random_hex(16); }

void install_bridge(WebKitUserContentManager* ucm, const std::string& token) {
  g_signal_connect(ucm, "script-message-with-reply-received::tallymere", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tallymere", nullptr);
  // The bridge is defined in the top frame of the app origin before any page script runs. The
  // token is known only to the script (and the native side), so a framed page of another origin
  // that posts to the message handler directly is refused.
  std::string script = replace_all(std::string(bridge_script()), "@TOKEN@", token);
  g_autoptr(WebKitUserScript)
      us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
}

}  // namespace tallymere::platform::shell_detail
