/*
 * Performs blocking HTTPS GET requests with libcurl and reports each failure with the stage it
 * happened in. Client::create checks the options, and Client::stream sets up one curl handle per
 * call and hands curl a Transfer as the state its header, body and progress callbacks share. The
 * final response's head opens the body phase: before it the response timeout applies, after it the
 * idle and rate limits. A callback that ends the transfer records why, and stream prefers that
 * reason to curl's own error code. Client::get is stream with a handler that gathers the body.
 * Environment settings must be added to the options before create, which takes them by value.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tallymere::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// Reached from both Client::create and url_path, possibly on several threads; the once flag makes
// curl's process-wide set-up run a single time, with later callers waiting until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts decimal digits only and the whole text must be used, so "12a", "-1", " 5" and a value
// above 64 bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<int> parse_port(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

bool is_loopback(std::string_view address) {
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form
  if (!address.starts_with("127.")) return false;
  int parts = 0;
  // The bound is inclusive so that a trailing dot still yields a last, empty part: "127.0.0." is
  // refused by parse_u64 instead of passing as three parts.
  for (std::size_t start = 0; start <= address.size();) {
    std::size_t end = address.find('.', start);
    if (end == std::string_view::npos) end = address.size();
    auto v = parse_u64(address.substr(start, end - start));
    if (!v || *v > 255) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
// A text that curl allocated (URL parts).
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

// Adds a copy of the line to the list. On failure the old list stays intact and owned by the
// caller's pointer.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  // For a list that already has entries, curl returns the same head pointer. Without the release
  // above, reset would free the very list it has just been given.
  list.reset(next);
  return true;
}

bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Whole seconds print as seconds and the rest as milliseconds: 30000 ms gives "30 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// What one request tracks while curl runs it.
struct Transfer {
  // Borrowed from the stream call, which outlives the transfer because curl runs it synchronously.
  const Options* options;
  const StreamHandler* handler;
  CURL* easy = nullptr;
  // Set once before the transfer starts, so the response timeout covers connecting and every
  // followed redirect together.
  Clock::time_point start;
  // Restarted by the final head and by each piece of body; the idle limit is measured from here.
  Clock::time_point last_byte;
  bool follow = false;

  // The header block being read; becomes the head once it is the final response's.
  ResponseHead pending;
  // Also the phase switch for the callbacks: while empty, failures belong to the request, and once
  // set, to the body.
  std::optional<ResponseHead> head;
  // Body bytes accepted so far, counted as curl delivers them.
  std::uint64_t received = 0;

  // Set when one of our callbacks ends the transfer.
  std::optional<Failure> abort;

  // Byte counts of the body over the last rate window, oldest first, a few per window.
  struct RateMark {
    Clock::time_point at;
    std::uint64_t received;
  };
  std::deque<RateMark> marks;

  // The first reason wins, so a later callback cannot overwrite the real cause. The calling
  // callback must still return its abort value to make curl stop.
  void fail(Stage stage, std::string description) {
    if (!abort) abort = Failure{stage, std::move(description)};
  }

  // The end of a header block: the final response's, unless it is interim or a followed redirect.
  bool finish_header_block() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    pending.status = static_cast<int>(code);
    if (code >= 100 && code < 200) {
      pending = {};
      return true;
    }
    // Looked up before pending is cleared, since it decides between a hop to skip and a final
    // response.
    const bool has_location = pending.header("Location") != nullptr;
    if (follow && code >= 300 && code < 400 && has_location) {
      pending = {};  // curl follows it (or stops at the redirect limit)
      return true;
    }
    // With following on, a redirect that leads nowhere is an error. With it off, any 3xx response
    // is delivered to the caller as final, and a 304 without Location is final in both cases.
    if (follow && is_redirect_status(static_cast<int>(code)) && !has_location) {
      fail(Stage::request, fmt::format("redirect ({}) without a Location header", status_text(static_cast<int>(code))));
      return false;
    }
    // A length that does not parse leaves no usable value here; the size limit then rests on the
    // running count in on_body.
    if (const std::string* len = pending.header("Content-Length")) pending.content_length = parse_u64(trim_ascii(*len));
    // After redirects this is the address that finally answered, not the one requested.
    if (const char* url = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      pending.url = url;
    head = std::move(pending);
    pending = {};
    last_byte = Clock::now();
    // Seeds the rate marks with a zero count at the start of the body. below_rate reads the front
    // and back marks without checking for an empty deque, so this must happen as soon as head is
    // set.
    marks = {{last_byte, 0}};
    // An announced size over the limit ends the transfer before any body is read. A length equal
    // to the limit passes.
    if (options->max_body_bytes && head->content_length && *head->content_length > *options->max_body_bytes) {
      fail(Stage::body, fmt::format("response body of {} bytes exceeds the limit of {} bytes", *head->content_length,
                                    *options->max_body_bytes));
      return false;
    }
    // The handler sees the head before any body piece and can decline the body. That is reported
    // as stage stopped with no text, which tells a caller's choice from an error.
    if (handler->on_head && !handler->on_head(*head)) {
      fail(Stage::stopped, "");
      return false;
    }
    return true;
  }

  // Curl calls this once per header line. Returning anything but the given length makes curl
  // abort, so 0 is the failure value for a line, which is never empty.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->head) return len;  // trailers of a chunked body
    std::string_view line(data, len);
    // A status line starts a new block, so headers left from an earlier response must not mix with
    // it.
    if (line.starts_with("HTTP/")) {
      t->pending = {};
      return len;
    }
    // The blank line that closes the block is the moment to judge the response.
    if (trim_ascii(line).empty()) return t->finish_header_block() ? len : 0;
    if (auto colon = line.find(':'); colon != std::string_view::npos)
      t->pending.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->head) {
      // A body without a head cannot happen with HTTP; refuse it rather than guess.
      t->fail(Stage::request, "response body before its headers");
      return CURL_WRITEFUNC_ERROR;
    }
    t->last_byte = Clock::now();
    // Checked before the piece is delivered, so the handler never gets bytes beyond the limit.
    // With a limit of 100 and 90 received, a piece of 20 is refused whole.
    if (t->options->max_body_bytes && t->received + len > *t->options->max_body_bytes) {
      t->fail(Stage::body, fmt::format("response body exceeds the limit of {} bytes", *t->options->max_body_bytes));
      return CURL_WRITEFUNC_ERROR;
    }
    // Counted before the handler runs, so the total includes a piece the handler then refuses.
    t->received += len;
    if (t->handler->on_chunk && !t->handler->on_chunk(std::string_view(data, len))) {
      t->fail(Stage::stopped, "");
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  // The bytes of the last window when they are fewer than the least rate allows; none while the
  // rate holds or the body is younger than the window.
  std::optional<std::uint64_t> below_rate(Clock::time_point now) {
    const auto& rate = options->min_body_rate;
    // A zero rate or window turns the check off.
    if (rate.bytes_per_second == 0 || rate.window.count() <= 0) return std::nullopt;
    // Spacing marks at a 32nd of the window keeps the deque short however often curl calls. A
    // 30000 ms window gives a step of 937 ms; the 1 ms floor covers windows under 32 ms, where the
    // division gives 0.
    const Clock::duration step = std::max<Clock::duration>(rate.window / 32, std::chrono::milliseconds(1));
    if (now - marks.back().at >= step) marks.push_back({now, received});
    // The newest mark at least a window old is the start of the window.
    while (marks.size() >= 2 && now - marks[1].at >= rate.window) marks.pop_front();
    // The body, or the history since the head, does not yet span a full window, so a slow start is
    // not judged early.
    if (now - marks.front().at < rate.window) return std::nullopt;
    // The front mark may be slightly older than the window, so this can count a little more than
    // one window. At 100 bytes/s over 30 s the least is 3000 bytes: 3000 passes, and 2999 is
    // returned as too slow.
    const std::uint64_t got = received - marks.front().received;
    const double allowed = static_cast<double>(rate.bytes_per_second) *
                           std::chrono::duration<double>(rate.window).count();
    if (static_cast<double>(got) >= allowed) return std::nullopt;
    return got;
  }

  // Called by curl about once a second while idle, more often while data flows.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    const Options& o = *t->options;
    // The three limits here are separate from the total timeout, which curl enforces itself. A
    // zero duration turns a limit off, and a nonzero return makes curl abort.
    if (!t->head && o.response_timeout.count() > 0 && now - t->start >= o.response_timeout) {
      t->fail(Stage::request, fmt::format("no response within {}", seconds_text(o.response_timeout)));
      return 1;
    }
    if (t->head && o.idle_timeout.count() > 0 && now - t->last_byte >= o.idle_timeout) {
      t->fail(Stage::body, fmt::format("no data received for {} ({} bytes of the body received)",
                                       seconds_text(o.idle_timeout), t->received));
      return 1;
    }
    if (t->head) {
      // Catches a server that sends just enough to keep resetting the idle limit.
      if (auto got = t->below_rate(now)) {
        t->fail(Stage::body, fmt::format("slower than {} bytes/s over {} ({} bytes received in that time)",
                                         o.min_body_rate.bytes_per_second, seconds_text(o.min_body_rate.window), *got));
        return 1;
      }
    }
    return 0;
  }
};

// Prefers the detailed message curl wrote for this transfer and falls back to the generic text for
// the code when the buffer is empty.
std::string curl_description(CURLcode code, const char* errbuf) {
  if (errbuf && *errbuf) {
    std::string_view e(errbuf);
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.remove_suffix(1);
    return std::string(e);
  }
  return curl_easy_strerror(code);
}

// The scheme in lower case, or why the text is not a URL.
std::expected<std::string, std::string> url_scheme(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected("out of memory");
  const std::string text(url);
  // The flag lets schemes curl does not support parse too, so the caller can name the refused
  // scheme. Text without a scheme is an error, as no default is requested.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(fmt::format("not a valid URL: {}", curl_url_strerror(rc)));
  char* scheme = nullptr;
  const CURLUcode got = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  // Takes ownership before the check below, so the text is freed on every path.
  const CurlText owned(scheme);
  if (got != CURLUE_OK || !scheme) return std::unexpected("not a valid URL");
  return std::string(scheme);
}

// A line break would split one header into two, and a NUL would cut it short once passed as a C
// string. The explicit length 3 is needed because the NUL would otherwise end the literal.
bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Names compare without regard to case and the first match wins. The pointer refers into headers,
// so it lasts only while they are unchanged; null means absent.
const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

std::expected<ConnectTo, std::string> parse_connect_to(std::string_view entry) {
  // host:port:address:port, the address possibly in brackets ("[::1]").
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid connect-to entry \"{}\": {}", entry, why));
  };
  auto c1 = entry.find(':');
  if (c1 == std::string_view::npos) return bad("expected host:port:address:port");
  auto c2 = entry.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return bad("expected host:port:address:port");
  // The last colon is sought from the end because an IPv6 address holds colons itself. In
  // "example.com:443:[::1]:8443" the three positions are 11, 15 and 21, leaving "[::1]" as the
  // address.
  auto c3 = entry.rfind(':');
  // Equal positions mean the entry has only two colons and so lacks a part.
  if (c3 <= c2) return bad("expected host:port:address:port");
  ConnectTo c;
  c.host = std::string(entry.substr(0, c1));
  auto port = parse_port(entry.substr(c1 + 1, c2 - c1 - 1));
  c.address = std::string(entry.substr(c2 + 1, c3 - c2 - 1));
  auto aport = parse_port(entry.substr(c3 + 1));
  if (c.host.empty()) return bad("the host is empty");
  if (!port || !aport) return bad("a port is not a number from 1 to 65535");
  if (!is_loopback(c.address)) return bad("only loopback addresses may be connected to");
  c.port = *port;
  c.address_port = *aport;
  return c;
}

// Unset or empty variables change nothing. A CA file replaces the one in the options, while
// mappings are added to those present. After an error the options may already hold the earlier
// changes.
std::expected<void, std::string> add_environment_seams(Options& options) {
  if (const char* ca = std::getenv("TALLYMERE_HTTP_CA_FILE"); ca && *ca) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ca, ec))
      return std::unexpected(fmt::format("TALLYMERE_HTTP_CA_FILE names no file: {}", ca));
    options.ca_file = ca;
  }
  if (const char* list = std::getenv("TALLYMERE_HTTP_CONNECT_TO"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma the count is npos and the whole rest is taken. Blank entries, as in "a,,b"
      // or after a trailing comma, are skipped.
      auto entry = trim_ascii(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.empty()) continue;
      auto c = parse_connect_to(entry);
      if (!c) return std::unexpected("TALLYMERE_HTTP_CONNECT_TO: " + c.error());
      options.connect_to.push_back(std::move(*c));
    }
  }
  return {};
}

// Curl's global set-up comes first, so it is done before any client made here can open a handle.
// Zero passes for the redirect limit and the durations; only negative values are refused.
std::expected<Client, std::string> Client::create(Options options) {
  global_init();
  if (options.max_redirects < 0) return std::unexpected("the redirect limit must not be negative");
  for (auto* d : {&options.total_timeout, &options.response_timeout, &options.connect_timeout, &options.idle_timeout,
                  &options.min_body_rate.window})
    if (d->count() < 0) return std::unexpected("a time limit must not be negative");
  if (options.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.ca_file, ec))
      return std::unexpected(fmt::format("certificate authority file not found: {}", *options.ca_file));
  }
  // Mappings can be put into the options without parse_connect_to, so its rules are enforced again
  // here.
  for (const auto& c : options.connect_to)
    if (c.host.empty() || !is_loopback(c.address) || c.port <= 0 || c.port > 65535 || c.address_port <= 0 ||
        c.address_port > 65535)
      return std::unexpected(fmt::format("invalid connect-to mapping for {}:{}", c.host, c.port));
  return Client(std::move(options));
}

// Blocks until the transfer ends and runs the handler on the calling thread. An HTTP error status
// such as 404 is still a result with a head, not a Failure; failures are refused input, transport
// errors, limits and a stop by the handler.
std::expected<ResponseHead, Failure> Client::stream(std::string_view url, const std::vector<Header>& headers,
                                                    const StreamHandler& handler) const {
  const Options& o = options_;
  auto scheme = url_scheme(url);
  if (!scheme) return std::unexpected(Failure{Stage::request, scheme.error()});
  if (*scheme != "https")
    return std::unexpected(Failure{Stage::request, fmt::format("only https addresses are allowed, not {}", *scheme)});
  // Checked before the lines are built, because a colon in a name would move the split between
  // name and value.
  for (const auto& [k, v] : headers)
    if (k.empty() || k.find(':') != std::string::npos || !header_text_ok(k) || !header_text_ok(v))
      return std::unexpected(Failure{Stage::request, fmt::format("invalid request header {:?}", k)});
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure{Stage::request, "cannot create a request"});
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);

  Transfer t;
  t.options = &o;
  t.handler = &handler;
  t.easy = e;
  t.follow = o.max_redirects > 0;

  Slist header_list;
  for (const auto& [k, v] : headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!append(header_list, v.empty() ? k + ";" : k + ": " + v))
      return std::unexpected(Failure{Stage::request, "out of memory"});
  }
  Slist connect_to;
  for (const auto& c : o.connect_to) {
    // A bare IPv6 address needs brackets in curl's host:port:address:port form: "::1" becomes
    // "[::1]", while an already bracketed address is left as it is.
    const std::string address = c.address.find(':') != std::string::npos && !c.address.starts_with('[')
                                    ? "[" + c.address + "]"
                                    : c.address;
    if (!append(connect_to, fmt::format("{}:{}:{}:{}", c.host, c.port, address, c.address_port)))
      return std::unexpected(Failure{Stage::request, "out of memory"});
  }

  // Curl takes these options as long, which is 32 bits wide on some platforms, so larger durations
  // are capped rather than wrapped.
  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::min<long long>(d.count(), LONG_MAX)); };
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for timeouts, which would be a hazard in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
  // The first address must be https (checked above); redirects may add http when allowed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.allow_http_redirects ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.allow_http_redirects ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) {
    // The file replaces curl's default bundle, and clearing the path turns off the default
    // certificate directory as well.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  std::string mapped_hosts;
  if (connect_to) {
    // Curl keeps the pointer to a list without copying it, so this list and the header list must
    // live until the transfer has ended.
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
    // A mapped host is reached directly, never through a proxy of the environment.
    for (const auto& c : o.connect_to) mapped_hosts += (mapped_hosts.empty() ? "" : ",") + c.host;
    curl_easy_setopt(e, CURLOPT_NOPROXY, mapped_hosts.c_str());
  }
  if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  // Without this, the header block of a proxy's CONNECT reply would reach on_header and be taken
  // for the head of the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(o.total_timeout));
  // curl's own connect limit (300 s unless set) must not cut a longer wait the caller allows.
  auto connect_limit = o.connect_timeout;
  // With no connect limit given, the longer of the other two is used: a total of 600 s and a
  // response limit of 60 s give 600 s. Passing 0 would bring back curl's default.
  if (connect_limit.count() == 0) connect_limit = std::max(o.total_timeout, o.response_timeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_limit.count() > 0 ? ms(connect_limit) : LONG_MAX / 1000);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and the response, idle and rate limits run only from them.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  t.start = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  // Comes before the check of rc, which after an abort holds only a generic callback or write
  // error.
  if (t.abort) return std::unexpected(std::move(*t.abort));
  if (rc != CURLE_OK) {
    std::string description = curl_description(rc, errbuf);
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    // The first address is already known to be https, so a refused protocol after at least one
    // redirect points to the redirect's target. The message then names that address.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
      const char* target = nullptr;
      curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &target);
      description = fmt::format("redirect to {} refused: only {} addresses are followed", target ? target : "?",
                                o.allow_http_redirects ? "http and https" : "https");
    }
    // A connection lost midway counts as a body failure, although the handler may already have
    // taken pieces.
    return std::unexpected(Failure{t.head ? Stage::body : Stage::request, std::move(description)});
  }
  if (!t.head) return std::unexpected(Failure{Stage::request, "no response"});
  return std::move(*t.head);
}

// Holds the whole body in memory, limited only by max_body_bytes when that is set. A failure
// returns no partial body.
std::expected<Response, Failure> Client::get(std::string_view url, const std::vector<Header>& headers) const {
  Response r;
  StreamHandler h;
  h.on_chunk = [&](std::string_view piece) {
    // The piece points into curl's buffer and lasts only for this call, so its bytes are copied.
    r.body.append(piece);
    return true;
  };
  auto head = stream(url, headers, h);
  if (!head) return std::unexpected(std::move(head.error()));
  r.head = std::move(*head);
  return r;
}

// The views refer to string literals and stay valid for the whole program. Codes not listed get a
// placeholder, so status_text(299) gives "299 <unknown status>".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status>";
  }
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::optional<std::string> url_path(std::string_view url) {
  // This can be called before any Client exists, so it makes sure of curl's set-up itself.
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* path = nullptr;
  const CURLUcode got = curl_url_get(u.get(), CURLUPART_PATH, &path, 0);
  const CurlText owned(path);
  if (got != CURLUE_OK || !path) return std::nullopt;
  return std::string(path);
}

}  // namespace tallymere::platform::http
