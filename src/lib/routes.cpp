/*
 * Binds each command name to its owner, its run mode, its argument list and a body that calls the
 * owner's function. The dispatcher has already read the arguments when a body runs, so a body
 * fetches them by key, calls the owner and turns the outcome into a CommandResult. Record
 * arguments go through record_arg first, and the chart byte commands end in packed_reply. Inline
 * bodies that wait for another program take the reply channel, wait on a spawned thread and return
 * no result.
 */
#include "lib/routes.hpp"

#include "app_log/app_log.hpp"
#include "app_update/installer.hpp"
#include "app_update/update_config.hpp"
#include "ble/device_commands.hpp"
#include "ble/scan.hpp"
#include "command/app_handle.hpp"
#include "db/chart_image.hpp"
#include "db/chart_series.hpp"
#include "db/csv_export.hpp"
#include "db/device_lists.hpp"
#include "db/export_args.hpp"
#include "db/samples.hpp"
#include "db/save_file.hpp"
#include "demo_db/demo_dataset.hpp"
#include "demo_db/demo_db.hpp"
#include "demo_db/demo_views.hpp"
#include "runtime/runtime.hpp"
#include "shop_product/http_get.hpp"
#include "shop_product/shop_product.hpp"

namespace tallymere {
namespace {

// Lifts JSON into a successful CommandResult. `ok(nullptr)` is the answer of a command that has
// nothing to report: it becomes JSON null.
CommandResult ok(OJson v) { return v; }

// A record argument read by its owner's reader; a refusal is wrapped as the dispatcher's
// invalid-arguments text for `key`.
template <class T>
std::expected<T, std::string> record_arg(const Call& c, std::string_view key,
                                         json_read::Result<T> (*read)(const json_read::json&)) {
  // T follows from the reader passed in. The key must be declared K::Value in the route, or
  // c.value throws. An absent key was refused before the body ran, but an explicit null gets this
  // far, so the reader has to judge it.
  auto r = read(c.value(key));
  if (!r) return std::unexpected(c.invalid_args(key, r.error()));
  return std::move(*r);
}

// Columns as a head that names where their bytes wait: the page fetches them into typed arrays.
std::optional<CommandResult> packed_reply(ReplyBytes& store, db::StoreResult<db::ChartColumns> columns) {
  if (!columns) return std::unexpected(std::move(columns.error()));
  db::PackedChartColumns packed = db::pack_chart_columns(*columns);
  // The bytes are stored before the reply goes out, so the path is already good when the page
  // learns it. It works for one fetch and only while the entry waits: newer replies or its
  // lifetime can remove it.
  packed.head["bytesPath"] = store.put(std::move(packed.bytes));
  return ok(std::move(packed.head));
}

}  // namespace

// Builds the table with `states` bound into the bodies. A name must be unique, since the lookup
// takes the first match and a second route of the same name would not be reached.
std::vector<Route> route_table(AppStates& states) {
  using enum RunMode;
  using K = ArgKind;
  // The bodies copy this pointer, so they may outlive this call, but the AppStates object must
  // outlive the table and any task started from it.
  AppStates* s = &states;
  return {
      // Application log
      {"get_log_dir",
       "app_log",
       Inline,
       {},
       [s](Call&) { return std::optional(ok(app_log::get_log_dir(*s->log_state))); }},
      {"open_log_dir",
       "app_log",
       Inline,
       {},
       [s](Call& c) -> std::optional<CommandResult> {
         // The opener is waited for off the UI thread, so a hanging opener cannot freeze the window.
         auto state = s->log_state;
         // Taken here because `c` ends with the body; the channel it returns shares ownership of
         // the reply and can be kept by the thread.
         auto reply = c.deferred_reply();
         // If no thread can be started, the exception leaves the body and run_body replies with
         // its text, so the page is still answered.
         rt::spawn([state, reply] {
           auto r = app_log::open_log_dir(*state);
           reply(r ? CommandResult(OJson(nullptr)) : CommandResult(std::unexpected(r.error())));
         });
         // No result: the thread answers. A value returned here would use up the one reply, and
         // the outcome of the opener would be dropped.
         return std::nullopt;
       }},
      {"clear_log_files",
       "app_log",
       Inline,
       {},
       [s](Call&) { return reply_of(app_log::clear_log_files(*s->log_state)); }},
      {"set_log_enabled",
       "app_log",
       Inline,
       {{"enabled", K::Boolean}},
       [s](Call& c) { return reply_of(app_log::set_log_enabled(c.app, *s->log_state, c.boolean("enabled"))); }},
      {"get_log_enabled", "app_log", Inline, {}, [](Call&) { return std::optional(ok(app_log::get_log_enabled())); }},
      // Sample store
      {"append_device_samples",
       "db",
       Inline,
       {{"samples", K::Value}},
       [s](Call& c) -> std::optional<CommandResult> {
         // The rows are read before the store is touched, so a refusal means that none of them is
         // appended.
         auto rows = record_arg(c, "samples", &db::read_device_sample_rows);
         if (!rows) return std::unexpected(std::move(rows.error()));
         return reply_of(db::append_device_samples(*s->db, *rows));
       }},
      {"clear_all_devices", "db", Inline, {}, [s](Call&) { return reply_of(db::clear_all_devices(*s->db)); }},
      {"factory_reset_application",
       "db",
       Inline,
       {},
       [s](Call&) { return reply_of(db::factory_reset_application(*s->db, *s->demo_db)); }},
      {"demo_clear_all_devices",
       "demo_db",
       Inline,
       {},
       [s](Call&) { return reply_of(demo_db::demo_clear_all_devices(*s->demo_db)); }},
      // The device rows and the sample devices read every stored sample, so they run off the UI
      // thread too; the hidden list is one row per device, and the demo table holds one generated
      // data set: those stay inline.
      {"get_device_table_rows", "db", Task, {}, [s](Call&) { return reply_of(db::get_device_table_rows(*s->db)); }},
      {"list_hidden_device_ids", "db", Inline, {}, [s](Call&) { return reply_of(db::list_hidden_device_ids(*s->db)); }},
      {"hide_device_from_list",
       "db",
       Inline,
       {{"deviceId", K::Text}},
       [s](Call& c) { return reply_of(db::hide_device_from_list(*s->db, c.text("deviceId"))); }},
      {"unhide_device_from_list",
       "db",
       Inline,
       {{"deviceId", K::Text}},
       [s](Call& c) { return reply_of(db::unhide_device_from_list(*s->db, c.text("deviceId"))); }},
      {"list_sample_devices", "db", Task, {}, [s](Call&) { return reply_of(db::list_sample_devices(*s->db)); }},
      {"demo_get_device_table_rows",
       "demo_db",
       Inline,
       {},
       [s](Call&) { return reply_of(demo_db::demo_get_device_table_rows(*s->demo_db)); }},
      {"demo_list_sample_devices",
       "demo_db",
       Inline,
       {},
       [s](Call&) { return reply_of(demo_db::demo_list_sample_devices(*s->demo_db)); }},
      {"export_devices_save_as",
       "db",
       Inline,
       {{"args", K::Value}},
       [s](Call& c) -> std::optional<CommandResult> {
         auto args = record_arg(c, "args", &db::read_export_devices_args);
         if (!args) return std::unexpected(std::move(args.error()));
         return reply_of(db::path_or_null(db::export_devices_save_as(*s->db, c.app, *args)));
       }},
      {"demo_export_devices_save_as",
       "demo_db",
       Inline,
       {{"args", K::Value}},
       [s](Call& c) -> std::optional<CommandResult> {
         // The same reader as for export_devices_save_as, so both commands take the same `args`;
         // only the store differs.
         auto args = record_arg(c, "args", &db::read_export_devices_args);
         if (!args) return std::unexpected(std::move(args.error()));
         return reply_of(db::path_or_null(demo_db::demo_export_devices_save_as(*s->demo_db, c.app, *args)));
       }},
      {"save_chart_png_save_as",
       "db",
       Inline,
       {{"args", K::Value}},
       [s](Call& c) -> std::optional<CommandResult> {
         auto args = record_arg(c, "args", &db::read_save_chart_png_args);
         if (!args) return std::unexpected(std::move(args.error()));
         // Neither database is passed: what is saved comes from the arguments.
         return reply_of(db::path_or_null(db::save_chart_png_save_as(c.app, *args)));
       }},
      // The series read every stored sample: off the UI thread, so the window keeps answering.
      {"get_live_chart_series",
       "db",
       Task,
       {{"deviceIds", K::OptTextList}},
       [s](Call& c) { return reply_of(db::get_live_chart_series(*s->db, c.opt_text_list("deviceIds"))); }},
      {"demo_get_chart_series",
       "demo_db",
       Task,
       {{"deviceIds", K::OptTextList}},
       [s](Call& c) { return reply_of(demo_db::demo_get_chart_series(*s->demo_db, c.opt_text_list("deviceIds"))); }},
      {"get_live_chart_columns",
       "db",
       Task,
       {{"deviceIds", K::OptTextList}, {"afterId", K::OptInteger}},
       [s](Call& c) {
         return reply_of(db::get_live_chart_columns(*s->db, c.opt_text_list("deviceIds"), c.opt_integer("afterId")));
       }},
      {"demo_get_chart_columns",
       "demo_db",
       Task,
       {{"deviceIds", K::OptTextList}, {"afterId", K::OptInteger}},
       [s](Call& c) {
         return reply_of(
             demo_db::demo_get_chart_columns(*s->demo_db, c.opt_text_list("deviceIds"), c.opt_integer("afterId")));
       }},
      // A full load of the chart: the columns above as bytes, without JSON text to parse.
      {"get_live_chart_bytes",
       "db",
       Task,
       {{"deviceIds", K::OptTextList}},
       [s](Call& c) {
         // Calls the function behind get_live_chart_columns with no `afterId`; only the way the
         // result travels differs. Several tasks may do this at the same time, which the lock in
         // ReplyBytes allows for.
         return packed_reply(*s->reply_bytes,
                             db::get_live_chart_columns(*s->db, c.opt_text_list("deviceIds"), std::nullopt));
       }},
      {"demo_get_chart_bytes",
       "demo_db",
       Task,
       {{"deviceIds", K::OptTextList}},
       [s](Call& c) {
         // Demo and live replies wait in the same ReplyBytes, so together they count against its
         // capacity.
         return packed_reply(*s->reply_bytes,
                             demo_db::demo_get_chart_columns(*s->demo_db, c.opt_text_list("deviceIds"), std::nullopt));
       }},
      {"demo_ensure_dataset",
       "demo_db",
       Inline,
       {},
       [s](Call&) { return reply_of(demo_db::demo_ensure_dataset(*s->demo_db)); }},
      // Device link
      {"ble_start_scan",
       "ble",
       Task,
       {},
       [s](Call& c) {
         ble::ble_start_scan(link_context(*s, c.app));
         // The reply says only that ble_start_scan returned; it carries no result of the scan.
         return std::optional(ok(nullptr));
       }},
      {"ble_stop_scan",
       "ble",
       Inline,
       {},
       [s](Call& c) {
         // Inline, so it can run on the UI thread while the task of ble_start_scan is still at
         // work; `running` is state that both are given.
         ble::ble_stop_scan(c.app, *s->running, s->log_state.get());
         return std::optional(ok(nullptr));
       }},
      {"ble_check_adapter",
       "ble",
       Task,
       {},
       [s](Call& c) {
         // Kept in a variable because the call below borrows the setup by reference and the log as
         // a raw pointer, and both must live until it returns.
         const auto ctx = link_context(*s, c.app);
         return reply_of(ble::ble_check_adapter(*ctx.setup, ctx.log.get()));
       }},
      {"ble_get_connection_metrics",
       "ble",
       Inline,
       {},
       [s](Call&) { return std::optional(ok(ble::to_json(s->metrics->report()))); }},
      {"ble_is_device_connected",
       "ble",
       Task,
       {{"deviceId", K::Text}},
       [s](Call& c) { return reply_of(ble::ble_is_device_connected(link_context(*s, c.app), c.text("deviceId"))); }},
      {"ble_flash_device_led",
       "ble",
       Task,
       {{"deviceId", K::Text}},
       [s](Call& c) { return reply_of(ble::ble_flash_device_led(link_context(*s, c.app), c.text("deviceId"))); }},
      {"ble_set_device_name",
       "ble",
       Task,
       {{"deviceId", K::Text}, {"name", K::Text}},
       [s](Call& c) {
         // Both arguments are text, so swapping them would compile: the device id comes first,
         // then the new name.
         return reply_of(ble::ble_set_device_name(link_context(*s, c.app), c.text("deviceId"), c.text("name")));
       }},
      {"ble_sync_device_time",
       "ble",
       Task,
       {{"deviceId", K::Text}},
       [s](Call& c) { return reply_of(ble::ble_sync_device_time(link_context(*s, c.app), c.text("deviceId"))); }},
      // Update and shop services
      {"fetch_remote_update_config",
       "app_update",
       Task,
       {},
       [](Call&) -> std::optional<CommandResult> {
         auto r = app_update::fetch_remote_update_config();
         if (!r) return std::unexpected(std::move(r.error()));
         return ok(app_update::to_json(*r));
       }},
      {"download_update_installer",
       "app_update",
       Task,
       {{"url", K::Text}},
       [](Call& c) { return reply_of(app_update::download_update_installer(c.app, c.text("url"))); }},
      {"launch_update_installer",
       "app_update",
       Inline,
       {{"path", K::Text}},
       [s](Call& c) -> std::optional<CommandResult> {
         // Started here; waited for off the UI thread, so a hanging opener cannot freeze the window.
         auto file = app_update::installer_to_launch(c.text("path"));
         // The path is judged and the process started before the reply is deferred, so a refused
         // path or a failed start is answered at once by returning the error.
         if (!file) return std::unexpected(std::move(file.error()));
         auto log = s->log_state;
         auto pid = app_update::start_installer(*file, log.get());
         if (!pid) return std::unexpected(std::move(pid.error()));
         auto reply = c.deferred_reply();
         // Pid, file and log are held by value, since the body's locals are gone while the thread
         // waits; the held `log` is what keeps the raw pointer below usable.
         rt::spawn([pid = *pid, file = *file, log, reply] {
           reply(reply_of(app_update::finish_installer_launch(pid, file, log.get())).value());
         });
         return std::nullopt;
       }},
      {"exit_app",
       "app_update",
       Task,
       {},
       [](Call& c) {
         // The reply is sent only after exit_app returns, since run_body replies once the body is
         // done.
         app_update::exit_app(c.app);
         return std::optional(ok(nullptr));
       }},
      // Shop
      {"fetch_shop_product_detail",
       "shop_product",
       Task,
       {{"url", K::OptText}},
       [](Call& c) -> std::optional<CommandResult> {
         auto r = shop_product::fetch_shop_product_detail(shop_product::https_get, c.opt_text("url"));
         if (!r) return std::unexpected(std::move(r.error()));
         return ok(shop_product::to_json(*r));
       }},
      {"open_shop_product_in_browser",
       "shop_product",
       Inline,
       {{"url", K::OptText}},
       [](Call& c) -> std::optional<CommandResult> {
         // Waited for off the UI thread: a desktop whose opener waits for the browser cannot
         // freeze the window.
         auto reply = c.deferred_reply();
         // opt_text returns a reference into the call, which ends with the body, so the thread
         // takes its own copy of the url.
         rt::spawn([url = c.opt_text("url"), reply] {
           auto r = shop_product::open_shop_product_in_browser(url);
           reply(r ? CommandResult(OJson(nullptr)) : CommandResult(std::unexpected(r.error())));
         });
         return std::nullopt;
       }},
  };
}

}  // namespace tallymere
