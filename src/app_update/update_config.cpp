/*
 * Fetches the update description, turns its JSON into a RemoteUpdateConfig and settles which
 * download address applies to the system. The body is collected under a size limit, parsed
 * strictly, reduced to one trimmed HTTPS address and checked for a version. Only a description
 * that passes all of this is remembered, as a pair of address and signature in a short list
 * guarded by a mutex. The installer download later asks that list for the signature by address, so
 * a fetch has to come first.
 */
#include "app_update/update_config.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app_config.hpp"
#include "util/text.hpp"

namespace tallymere::app_update {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;

// nlohmann's texts begin with "[json.exception.parse_error.101] "; the rest is the description.
std::string parser_text(const std::exception& e) {
  std::string_view s = e.what();
  // A text with the prefix but no closing "] " is kept whole.
  if (s.starts_with("[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Only these keys are watched for repeats; unknown ones may occur twice and are ignored. A new
// field has to be added here as well as to the reads below.
constexpr std::array<std::string_view, 10> kKeys = {"version",
                                                    "updated",
                                                    "notes",
                                                    "notesZh",
                                                    "notesEn",
                                                    "downloadUrl",
                                                    "downloadUrlWindows",
                                                    "downloadUrlMacos",
                                                    "forceUpdate",
                                                    "installerSignature"};

// The installer signatures of the newest descriptions fetched in this run, by chosen address,
// newest first. A few are kept: a prompt may still be open for a description that a later check
// has superseded.
struct Remembered {
  std::string url;
  std::optional<std::string> signature;
};
constexpr std::size_t kRememberedDescriptions = 8;
std::mutex g_remembered_mutex;
std::deque<Remembered> g_remembered;

void remember(const RemoteUpdateConfig& c) {
  std::lock_guard lock(g_remembered_mutex);
  // Removing the old entry first keeps one entry per address, so a new description without a
  // signature also replaces an older one that had it.
  std::erase_if(g_remembered, [&](const Remembered& r) { return r.url == c.download_url; });
  g_remembered.push_front({c.download_url, c.installer_signature});
  // A call adds at most one entry, so dropping one is enough: a ninth distinct address pushes out
  // the one fetched longest ago.
  if (g_remembered.size() > kRememberedDescriptions) g_remembered.pop_back();
}

bool starts_with_https(std::string_view s) { return s.size() >= 8 && s.substr(0, 8) == "https://"; }

}  // namespace

std::string update_config_url() { return fmt::format("https://{}/v1/update/config", config::kUpdateHost); }

std::expected<RemoteUpdateConfig, std::string> read_update_config(std::string_view body) {
  // The parser keeps only the last of repeated keys, so repeats are caught while parsing.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Depth 1 is the outermost object, so equal names inside nested values do not count. The
  // callback returns true throughout because it only watches and filters nothing out.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool known = std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
      // The insert reports false on the second sight of a key. Only the first repeated key is kept
      // for the message.
      if (known && !seen.insert(key).second && !repeated) repeated = key;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(body.begin(), body.end(), watch);
  } catch (const Json::exception& e) {
    return std::unexpected(parser_text(e));
  }
  if (!doc.is_object()) return std::unexpected(fmt::format("expected a JSON object, found {}", doc.type_name()));
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));

  RemoteUpdateConfig c;
  // A null counts as present but not a string, so it is an error here, unlike in optional_text,
  // where it means the same as a missing field.
  auto required_text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
      return std::unexpected(fmt::format("field `{}` must be a string, found {}", key, it->type_name()));
    out = it->get<std::string>();
    return {};
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string())
      return std::unexpected(fmt::format("field `{}` must be a string or null, found {}", key, it->type_name()));
    out = it->get<std::string>();
    return {};
  };
  // The list is built before the loop starts, so all fields are read first; the loop then reports
  // the first failure in this order. With both "version" and "downloadUrl" missing, the message
  // names "version".
  for (auto r :
       {required_text("version", c.version), optional_text("updated", c.updated), optional_text("notes", c.notes),
        optional_text("notesZh", c.notes_zh), optional_text("notesEn", c.notes_en),
        required_text("downloadUrl", c.download_url), optional_text("downloadUrlWindows", c.download_url_windows),
        optional_text("downloadUrlMacos", c.download_url_macos),
        optional_text("installerSignature", c.installer_signature)})
    if (!r) return std::unexpected(r.error());
  // An absent flag leaves the member as it was, but null is not a boolean and is refused.
  if (auto it = doc.find("forceUpdate"); it != doc.end()) {
    if (!it->is_boolean())
      return std::unexpected(fmt::format("field `forceUpdate` must be true or false, found {}", it->type_name()));
    c.force_update = it->get<bool>();
  }
  return c;
}

// Missing texts are written as null, so each key is present in the result. The signature is not
// written; the download gets it from remembered_installer_signature.
nlohmann::ordered_json to_json(const RemoteUpdateConfig& c) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = c.version;
  j["updated"] = opt(c.updated);
  j["notes"] = opt(c.notes);
  j["notesZh"] = opt(c.notes_zh);
  j["notesEn"] = opt(c.notes_en);
  j["downloadUrl"] = c.download_url;
  j["downloadUrlWindows"] = opt(c.download_url_windows);
  j["downloadUrlMacos"] = opt(c.download_url_macos);
  j["forceUpdate"] = c.force_update;
  return j;
}

std::span<const AddressKey> address_order(InstallerSystem system) {
  using enum AddressKey;
  // Static, because the returned span only points at the array and would otherwise dangle after
  // the return.
  static constexpr std::array macos = {download_url_macos, download_url_windows, download_url};
  static constexpr std::array linux = {download_url};
  switch (system) {
    case InstallerSystem::macos: return macos;
    case InstallerSystem::linux: return linux;
  }
  // Reached only for a value outside the enumerators handled above.
  return linux;
}

std::expected<void, std::string> resolve_platform_download_url(RemoteUpdateConfig& c, InstallerSystem system) {
  std::optional<std::string_view> chosen;
  for (AddressKey key : address_order(system)) {
    std::optional<std::string_view> value;
    switch (key) {
      case AddressKey::download_url_macos:
        if (c.download_url_macos) value = *c.download_url_macos;
        break;
      case AddressKey::download_url_windows:
        if (c.download_url_windows) value = *c.download_url_windows;
        break;
      case AddressKey::download_url: value = c.download_url; break;
    }
    if (!value) continue;
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) continue;
    chosen = trimmed;
    break;
  }
  if (!chosen) return std::unexpected("missing platform downloadUrl");
  // Checked after the choice: an address without HTTPS is an error and does not make the search go
  // on to the next key.
  if (!starts_with_https(*chosen)) return std::unexpected("downloadUrl must use HTTPS");
  // `chosen` may point into c.download_url itself, so a new string is built before the old one is
  // overwritten.
  c.download_url = std::string(*chosen);
  return {};
}

std::expected<void, std::string> validate_update_config(const RemoteUpdateConfig& c) {
  if (text::trim(c.version).empty()) return std::unexpected("missing version");
  return {};
}

// Each step needs the one before it: the address is resolved before `remember`, which files the
// signature under the chosen address, and the version is checked first so that a rejected
// description leaves no entry.
std::expected<RemoteUpdateConfig, std::string> fetch_remote_update_config(const std::string& url,
                                                                          const UpdateTimeouts& timeouts) {
  auto client = http_client(timeouts);
  if (!client) return std::unexpected(client.error());
  // Read as it arrives, and no further than the limit: a server cannot make the description fill
  // the memory.
  std::string body;
  std::optional<std::string> refusal;
  http::StreamHandler handler;
  // A declared length over the limit is refused before any of the body is read; a missing or too
  // small one is left to the chunk handler.
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) refusal = fmt::format("HTTP {}", http::status_text(head.status));
    else if (head.content_length && *head.content_length > kMaxUpdateDescriptionBytes)
      refusal = "update description too large";
    return !refusal;
  };
  handler.on_chunk = [&](std::string_view piece) {
    // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
    // because the body never exceeds the limit. With a limit of 100 and 90 bytes held, a piece of
    // 10 fits and one of 11 is refused.
    if (piece.size() > kMaxUpdateDescriptionBytes - body.size()) {
      refusal = "update description too large";
      return false;
    }
    body.append(piece);
    return true;
  };
  auto head = client->stream(url, {{"Cache-Control", "no-cache"}}, handler);
  if (!head) {
    const auto& f = head.error();
    if (f.stage == http::Stage::stopped && refusal) return std::unexpected(*refusal);
    if (f.stage == http::Stage::request) return std::unexpected(fmt::format("request failed: {}", f.description));
    return std::unexpected(fmt::format("invalid JSON: {}", f.description));
  }
  auto config = read_update_config(body);
  if (!config) return std::unexpected(fmt::format("invalid JSON: {}", config.error()));
  if (auto r = resolve_platform_download_url(*config); !r) return std::unexpected(r.error());
  if (auto r = validate_update_config(*config); !r) return std::unexpected(r.error());
  remember(*config);
  return config;
}

// Returns none both for an unknown address and for a description that carried no signature; with a
// signing key set, the download refuses either.
std::optional<std::string> remembered_installer_signature(std::string_view download_url) {
  std::lock_guard lock(g_remembered_mutex);
  for (const auto& r : g_remembered)
    if (r.url == download_url) return r.signature;
  return std::nullopt;
}

}  // namespace tallymere::app_update
