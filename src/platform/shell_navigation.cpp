#include "platform/shell_state.hpp"

#include <string_view>

namespace tallymere::platform::shell_detail {
namespace {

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

}  // namespace

void connect_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace tallymere::platform::shell_detail
