// The dispatcher entry as the shell calls it: a command name and a JSON text of arguments, for
// every command that neither touches the radio nor starts an opener, over seeded in-memory
// databases, the save dialog replaced by a double. Checked for every call:
// - a known command replies exactly once (a task command within its time), an unknown name is
//   left unhandled and gets no reply;
// - a refusal changes nothing (both databases, the log switch, the files), and neither does any
//   command that only reads;
// - what a command accepted reads back equal (stored samples, hidden ids, the log switch, saved
//   files);
// - every reply is valid JSON text (no invalid UTF-8 in it).
//
// Input: one byte (bit 7: the save dialog is cancelled; bits 0-6: the command, as an index into
// the list below, or, past its end, a name of its own up to the first line feed), then the JSON
// text of the arguments.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_log/app_log.hpp"
#include "ble/link.hpp"
#include "ble/states.hpp"
#include "command/dispatcher.hpp"
#include "db/db_state.hpp"
#include "fuzz_check.hpp"
#include "lib/routes.hpp"
#include "lib/states.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/text.hpp"

namespace {

using namespace tallymere;
namespace fs = std::filesystem;

// Every command but the scan start and the adapter check (the radio) and open_log_dir (the opener).
const std::vector<std::string_view> kCommands = {
    "get_log_dir",
    "clear_log_files",
    "set_log_enabled",
    "get_log_enabled",
    "append_device_samples",
    "clear_all_devices",
    "factory_reset_application",
    "demo_clear_all_devices",
    "get_device_table_rows",
    "list_hidden_device_ids",
    "hide_device_from_list",
    "unhide_device_from_list",
    "list_sample_devices",
    "demo_get_device_table_rows",
    "demo_list_sample_devices",
    "export_devices_save_as",
    "demo_export_devices_save_as",
    "save_chart_png_save_as",
    "get_live_chart_series",
    "demo_get_chart_series",
    "demo_ensure_dataset",
    "ble_stop_scan",
    "ble_get_connection_metrics",
    "ble_is_device_connected",
    "ble_flash_device_led",
    "ble_set_device_name",
    "ble_sync_device_time",
    "get_live_chart_columns",
    "demo_get_chart_columns",
    "get_live_chart_bytes",
    "demo_get_chart_bytes",
};
// A free-form name in the input can still spell one of these, so the entry point compares the
// final name with this set and ends the run before anything is dispatched.
const std::set<std::string_view> kLeftOut = {"ble_start_scan", "ble_check_adapter", "open_log_dir"};
// For these names even a successful reply must leave the snapshot as it was, while other commands
// are held to that only when they refuse. A command belongs here only if success leaves the
// tables, the log switch and the files below the root untouched.
const std::set<std::string_view> kReadOnly = {
    "get_log_dir",
    "get_log_enabled",
    "get_device_table_rows",
    "list_hidden_device_ids",
    "list_sample_devices",
    "demo_get_device_table_rows",
    "demo_list_sample_devices",
    "get_live_chart_series",
    "demo_get_chart_series",
    "get_live_chart_columns",
    "demo_get_chart_columns",
    "get_live_chart_bytes",
    "demo_get_chart_bytes",
    "ble_stop_scan",
    "ble_get_connection_metrics",
    "ble_is_device_connected",
};

// The same id is spelled out in the SQL that seeds the live database, so a change here has to be
// made there too, or the registry entry and the stored rows describe different devices.
constexpr const char* kReady = "aa:bb:cc:dd:ee:01";

// One instance serves every input of the process. The routes are built once from `states`, and
// reset() then swaps the members inside that object, so the checks and the commands meet the same
// databases only while the routes read through it.
struct World {
  // The process id keeps fuzzers running side by side apart, which matters because each reset
  // deletes this whole tree.
  fs::path root = fs::temp_directory_path() / ("tallymere-fuzz-dispatch-" + std::to_string(::getpid()));
  testing::TestApp app;
  AppStates states;
  std::unique_ptr<Dispatcher> dispatcher;

  // Sets up only what outlives an input. The databases and the registry stay unset here, so
  // reset() has to run before live(), demo() or a dispatch.
  World() {
    states.running = std::make_shared<ScanRunningFlag>(false);
    auto setup = std::make_shared<ble::LinkSetup>();
    // FUZZ_CHECK aborts, so the return below it is never reached; it is there for the declared
    // result type.
    setup->central = []() -> central::Result<std::shared_ptr<central::Manager>> {
      FUZZ_CHECK(false, "a command reached the radio");
      return std::unexpected(std::string("no radio"));
    };
    setup->key = *velmori::parse_key_hex("000102030405060708090a0b0c0d0e0f");
    states.link_setup = setup;
    dispatcher = std::make_unique<Dispatcher>(app, route_table(states));
  }
  ~World() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. An abort
    // skips static destructors, so after a failed check the directory stays on disk.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A fresh start for each input: files, switch, databases, registry.
  void reset(bool cancel_dialog) {
    // Removal comes first so that a saved file, flag file or log of the previous input cannot pass
    // for the work of this one.
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "data");
    fs::create_directories(root / "logs");
    // Gives clear_log_files something to delete from the start.
    std::ofstream(root / "logs" / "2024-05-01.log") << "[2024-05-01 10:00:00.000] [INFO] application started v0.1.3\n";
    app.data_dir = root / "data";
    // The chosen path lies below the root, so a file saved there also shows up in the snapshot.
    app.save_answer = cancel_dialog ? std::nullopt : std::optional(root / "saved.file");
    // The switch is a process-wide variable, so without this line a set_log_enabled of an earlier
    // input would carry over.
    app_log::LOG_ENABLED = true;
    states.log_state = std::make_shared<app_log::LogState>(root / "logs");
    states.db = std::make_shared<db::DbState>(db::open_live_db_in_memory(), true);
    states.demo_db = std::make_shared<db::DemoDbState>(db::open_demo_db_in_memory(), true);
    // The first device has a profile and samples on two different days; the second has no profile,
    // is already hidden and has an unsynced sample. Hiding an id twice and unhiding an existing
    // one are therefore both within reach.
    exec(live(),
         "INSERT INTO velmori_device_profiles VALUES ('aa:bb:cc:dd:ee:01', 'Wheel 1', '2024-05-01 09:00:00');"
         "INSERT INTO velmori_device_list_hidden VALUES ('aa:bb:cc:dd:ee:02', '2024-05-01 09:30:00');"
         "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES"
         " ('aa:bb:cc:dd:ee:01', 5, 105, 1, 5.0, '2024-05-01 10:00:00'),"
         " ('aa:bb:cc:dd:ee:01', 7, 112, 1, 7.0, '2024-05-02 10:01:00'),"
         " ('aa:bb:cc:dd:ee:02', 3, 3, 0, 3.0, '2024-05-01 11:00:00')");
    // Covers a name outside ASCII, a device with samples but no profile, and a negative increment
    // (-2).
    exec(demo(),
         "INSERT INTO demo_device_profiles VALUES ('demo-device-01', '演示设备 #01', '2024-05-01 09:00:00');"
         "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES"
         " ('demo-device-01', 9, 9, 1, 9.0, '2024-05-01 01:00:00'),"
         " ('demo-device-02', -2, 7, 1, 0.0, '2024-05-03 02:00:00')");
    states.registry = std::make_shared<ble::DeviceRegistry>();
    // Marks one device as advertised and initialised without any radio traffic, so lookups in the
    // registry have an entry to find.
    states.registry->update(kReady, [](ble::DeviceEntry& e) {
      e.has_advert = true;
      e.init_ready = e.date_synced = true;
      e.profile_name = "Wheel 1";
    });
    states.adapter = std::make_shared<ble::BleAdapterState>();
    states.gatt_gate = std::make_shared<ble::GattGate>();
    states.prewarm = std::make_shared<ble::GattPrewarmCoordinator>();
    states.metrics = std::make_shared<ble::BleConnectionMetrics>();
  }

  // The lock lasts only while the handle is fetched, not while it is used, so call this before a
  // dispatch or after its reply and not while a command is running.
  sqlite3* live() { return (*states.db->conn.lock())->raw(); }
  sqlite3* demo() { return (*states.demo_db->conn.lock())->raw(); }

  // Runs all statements of the string in turn. A failure aborts, since every later comparison
  // rests on the seeded rows.
  static void exec(sqlite3* db, const char* sql) {
    FUZZ_CHECK(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "seeding failed: %s", sqlite3_errmsg(db));
  }
};

World& world() {
  static World w;
  return w;
}

using Rows = std::vector<std::vector<std::string>>;
// Turns each value into its SQLite type code, a colon and its text. The integer 1 becomes "1:1"
// and the text 1 becomes "3:1", and NULL ("5:") stays apart from an empty text ("3:"). A statement
// that cannot be prepared aborts the run.
Rows query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "%s: %s", sql.c_str(),
             sqlite3_errmsg(db));
  Rows out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The text is copied by its byte count, so a value with a NUL inside is kept whole and not
      // cut at the NUL.
      const auto* t = sqlite3_column_text(st, i);
      row.push_back(std::to_string(sqlite3_column_type(st, i)) + ":" +
                    (t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : ""));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// Everything a command could change: every table of both databases with its schema, the log
// switch, and every file below the root with its content.
std::string snapshot(World& w) {
  std::string out;
  for (sqlite3* db : {w.live(), w.demo()}) {
    // The fixed order makes two snapshots of equal databases equal strings.
    for (const auto& t : query(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
      out += t[0] + "|" + t[1] + "|" + t[2] + "\n";
      // Indexes and other schema entries add only their SQL line; tables add their rows as well.
      // Ordering by rowid needs tables that have one: a WITHOUT ROWID table would make the query
      // fail and abort the run.
      if (t[0] == "3:table")  // names of the program's own tables
        for (const auto& row : query(db, "SELECT * FROM \"" + t[1].substr(2) + "\" ORDER BY rowid")) {
          // The separator keeps neighbouring values apart, so "a" and "bc" do not look like "ab"
          // and "c".
          for (const auto& v : row) out += v + "\x1f";
          out += "\n";
        }
    }
    out += "--\n";
  }
  out += app_log::get_log_enabled() ? "log on\n" : "log off\n";
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(w.root)) files.push_back(e.path());
  // Directory iteration has no defined order, so unsorted paths could make an unchanged tree look
  // changed.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    out += f.string() + "=" + (fs::is_regular_file(f) ? testing::read_file(f) : "<dir>") + "\n";
  return out;
}

// The stored form of one sample row as the page sent it (an object or an array of six).
std::vector<std::string> stored_form(const Json& e) {
  // Looks a field up by key or by position. `at` throws when it is missing, so this is meant for
  // rows the command has already accepted.
  auto field = [&](const char* key, std::size_t at) -> const Json& { return e.is_object() ? e.at(key) : e.at(at); };
  // Negative counts are expected to be stored as zero: -2 becomes 0.
  const auto clamp = [](std::int64_t v) { return v > 0 ? v : 0; };
  const double speed = field("speed", 4).get<double>();
  // Infinite, NaN and negative speeds become 0.0, and so does -0.0, because it is not greater than
  // zero.
  const double kept = std::isfinite(speed) && speed > 0 ? speed : 0.0;
  sqlite3_stmt* st = nullptr;  // formats the real as SQLite does
  sqlite3* mem = nullptr;
  // Binding the number and reading it back as text gives the spelling that query() sees, such as
  // "5.0", where std::to_string would give "5.000000" and never match.
  sqlite3_open(":memory:", &mem);
  sqlite3_prepare_v2(mem, "SELECT ?1", -1, &st, nullptr);
  sqlite3_bind_double(st, 1, kept);
  sqlite3_step(st);
  const std::string real(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(mem);
  // The order must follow the column list of the SELECT that reads the appended rows back, and the
  // prefixes are the type codes that query() writes.
  return {"3:" + field("deviceId", 0).get<std::string>(),
          "1:" + std::to_string(clamp(field("incremental", 1).get<std::int64_t>())),
          "1:" + std::to_string(clamp(field("todayCount", 2).get<std::int64_t>())),
          std::string("1:") + (field("synced", 3).get<bool>() ? "1" : "0"),
          "2:" + real,
          "3:" + field("recordedAt", 5).get<std::string>()};
}

// The callback shares ownership of this object, so a reply that comes after the entry point has
// returned still writes into live memory. The mutex guards `got`, which a task may fill from
// another thread.
struct Replies {
  std::mutex m;
  std::condition_variable cv;
  std::vector<CommandResult> got;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The byte 0x91, for example, has bit 7 set and leaves 17, which is save_chart_png_save_as with
  // a cancelled dialog.
  const bool cancel = data[0] & 0x80;
  const std::size_t pick = data[0] & 0x7F;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  if (pick < kCommands.size()) {
    name = kCommands[pick];
  } else {
    // Without a line feed the whole rest is the name and the arguments become an empty object. The
    // name is copied before `rest` moves on.
    const auto nl = rest.find('\n');
    name = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view("{}") : rest.substr(nl + 1);
  }
  if (kLeftOut.contains(name)) return 0;
  // As the shell does: arguments that are not JSON never reach the dispatcher.
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) return 0;

  World& w = world();
  w.reset(cancel);
  const std::string before = snapshot(w);
  // Rows above this id are the ones the command added. The value carries its type prefix, as in
  // "1:3", which is cut off before it goes into SQL; COALESCE yields 0 for an empty table.
  const auto max_sample = query(w.live(), "SELECT COALESCE(MAX(sample_id), 0) FROM velmori_device_samples")[0][0];

  auto replies = std::make_shared<Replies>();
  const bool handled = w.dispatcher->dispatch(name, args, [replies](CommandResult r) {
    std::lock_guard lk(replies->m);
    replies->got.push_back(std::move(r));
    replies->cv.notify_all();
  });
  // Looks the name up separately, so that what dispatch() returned can be compared with the table,
  // and supplies the run mode for the wait below.
  const Route* route = w.dispatcher->find(name);
  FUZZ_CHECK(handled == (route != nullptr), "handled %d for a name the table %s", handled, route ? "has" : "lacks");
  if (!handled) {
    FUZZ_CHECK(replies->got.empty(), "an unknown name got a reply");
    return 0;
  }
  {
    std::unique_lock lk(replies->m);
    // An inline command must have replied by the time dispatch() returns. A task gets up to ten
    // seconds, and the predicate also covers a reply that came before the wait began.
    if (route->mode == RunMode::Inline)
      FUZZ_CHECK(replies->got.size() == 1, "inline command %s replied %zu times", name.c_str(), replies->got.size());
    else
      FUZZ_CHECK(replies->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !replies->got.empty(); }),
                 "task command %s never replied", name.c_str());
  }
  // A late second reply of a task would show here.
  if (route->mode == RunMode::Task) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CommandResult result;
  {
    // The count is taken again for both modes, after the pause that gives a task time for a second
    // reply.
    std::lock_guard lk(replies->m);
    FUZZ_CHECK(replies->got.size() == 1, "%s replied %zu times", name.c_str(), replies->got.size());
    result = replies->got[0];
  }
  // dump() throws on invalid UTF-8. A refusal is a plain string, so it is wrapped in a JSON value
  // to go through the same test.
  try {
    if (result) (void)result->dump();
    else (void)Json(result.error()).dump();
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "%s replied something that is not JSON text: %s", name.c_str(), e.what());
  }

  const std::string after = snapshot(w);
  // A refusal is compared for every command, a success only for the read-only ones.
  if (!result || kReadOnly.contains(name))
    FUZZ_CHECK(before == after, "%s changed something while %s: %s", name.c_str(), result ? "only reading" : "refusing",
               result ? "" : result.error().c_str());
  if (!result) return 0;

  // What was accepted reads back.
  if (name == "append_device_samples") {
    const Rows stored = query(w.live(),
                              "SELECT device_id, incremental, today_count, synced, speed, recorded_at FROM "
                              "velmori_device_samples WHERE sample_id > " +
                                  max_sample.substr(2) + " ORDER BY sample_id");
    const Json& samples = args.at("samples");
    // The counts are compared first so that the loop can index both lists with the same i; sorting
    // by sample_id lines the rows up with the order they were sent in.
    FUZZ_CHECK(stored.size() == samples.size(), "%zu rows sent, %zu stored", samples.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
      FUZZ_CHECK(stored[i] == stored_form(samples[i]), "row %zu is stored otherwise", i);
  } else if (name == "hide_device_from_list" || name == "unhide_device_from_list") {
    // The id is looked up in its trimmed form, so hiding " x " must leave a row for "x".
    const std::string id(text::trim(args.at("deviceId").get<std::string>()));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.live(), "SELECT COUNT(*) FROM velmori_device_list_hidden WHERE device_id = ?1", -1, &st,
                       nullptr);
    // Binding the id keeps quotes in it from becoming part of the SQL.
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    const int count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    // Hiding an id that is already hidden must still leave exactly one row, and unhiding an absent
    // one must leave none.
    FUZZ_CHECK(count == (name == "hide_device_from_list" ? 1 : 0), "%s: id counted %d times", name.c_str(), count);
  } else if (name == "set_log_enabled") {
    const bool on = args.at("enabled").get<bool>();
    FUZZ_CHECK(app_log::get_log_enabled() == on, "the switch did not follow");
    // The file must hold exactly one character, with no line feed after it.
    FUZZ_CHECK(testing::read_file(w.root / "data" / "log_enabled") == (on ? "1" : "0"), "the flag file did not follow");
  } else if (name == "save_chart_png_save_as" || name == "export_devices_save_as" ||
             name == "demo_export_devices_save_as") {
    const fs::path saved = w.root / "saved.file";
    if (cancel) {
      // Cancelling counts as success: the reply is null and no file appears.
      FUZZ_CHECK(result->is_null() && !fs::exists(saved), "a cancelled dialog saved something");
    } else {
      FUZZ_CHECK(*result == OJson(saved.string()), "the reply is not the chosen path");
      if (name == "save_chart_png_save_as") {
        // The expected bytes come from the reference decoder, applied to the trimmed text, which
        // is either the pngBase64 field or the first array element.
        const auto bytes = fuzzref::base64_canonical_decode(
            text::trim(args.at("args").is_object() ? args.at("args").at("pngBase64").get<std::string>()
                                                   : args.at("args").at(0).get<std::string>()));
        FUZZ_CHECK(bytes && testing::read_file(saved) == *bytes, "the saved image is not the sent one");
      } else {
        // Only the three leading bytes are compared; the rows of the export are not.
        FUZZ_CHECK(testing::read_file(saved).starts_with("\xEF\xBB\xBF"), "the CSV file lacks its byte order mark");
      }
    }
  }
  return 0;
}
