// The child of the crash test: appends batches through the dispatcher into the live database of a
// data directory, one batch after another, and writes "ack {n}\n" to standard output after the
// reply of batch n said it was stored. It runs until it is killed.
//
// Usage: crash_append_child <data dir> <first batch number> <rows per batch>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "db/db_state.hpp"
#include "lib/routes.hpp"
#include "lib/states.hpp"
#include "support/test_app.hpp"

int main(int argc, char** argv) {
  using namespace tallymere;
  if (argc != 4) return 2;
  testing::TestApp app;
  app.data_dir = argv[1];
  AppStates states;
  states.db = db::open_live_db(app);
  if (states.db->in_memory) return 3;
  Dispatcher dispatcher(app, route_table(states));
  const long rows = std::strtol(argv[3], nullptr, 10);
  for (long n = std::strtol(argv[2], nullptr, 10);; ++n) {
    Json samples = Json::array();
    for (long i = 0; i < rows; ++i)
      samples.push_back(
          Json{{"deviceId", fmt::format("batch-{}", n)},
               {"incremental", i},
               {"todayCount", n},
               {"synced", i % 2 == 0},
               {"speed", 0.5 * static_cast<double>(i)},
               {"recordedAt", fmt::format("2024-05-01 {:02d}:{:02d}:{:02d}", i / 3600 % 24, i / 60 % 60, i % 60)}});
    bool stored = false;
    dispatcher.dispatch("append_device_samples", Json{{"samples", std::move(samples)}},
                        [&](CommandResult r) { stored = r.has_value(); });
    if (!stored) return 4;
    const std::string ack = fmt::format("ack {}\n", n);
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 5;
  }
}
