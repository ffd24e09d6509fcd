#pragma once
// Binary replies waiting for the page to fetch them from the application's scheme: a command that
// answers with many numbers puts them here and replies with their address, which the page reads
// into typed arrays instead of parsing them out of JSON text.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallymere {

class ReplyBytes {
 public:
  // The path under the application's origin at which the bytes are fetched.
  static constexpr std::string_view kPathPrefix = "/.reply-bytes/";

  // At most `capacity` replies wait, each for at most `lifetime`: a page that never fetches one
  // (a reload while a load was under way) leaves nothing behind for long.
  explicit ReplyBytes(std::size_t capacity = 4, std::chrono::seconds lifetime = std::chrono::seconds(120))
      : capacity_(capacity), lifetime_(lifetime) {}

  // Keeps `bytes` and answers the path they are fetched at once ("/.reply-bytes/<32 hex digits>",
  // a random name that no other page can guess).
  std::string put(std::string bytes);
  // The bytes at `path`, once: a second fetch, an unknown or an expired path gets none.
  std::optional<std::string> take(std::string_view path);

 private:
  struct Entry {
    std::string name;
    std::string bytes;
    std::chrono::steady_clock::time_point until;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::size_t capacity_;
  std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace tallymere
