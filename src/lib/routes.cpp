// The route table: every command of the page with its owner, how it runs and its arguments.
#include "app_log/app_log.hpp"
#include "ble/device_commands.hpp"
#include "ble/scan.hpp"
#include "ble/states.hpp"
#include "db/chart_image.hpp"
#include "db/chart_series.hpp"
#include "db/csv_export.hpp"
#include "db/device_lists.hpp"
#include "db/samples.hpp"
#include "demo_db/demo_dataset.hpp"
#include "demo_db/demo_db.hpp"
#include "demo_db/demo_views.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"
#include "shop_product/shop_product.hpp"

namespace tallymere {
namespace {

// Turns an owner's std::expected into a reply.
template <class T>
std::optional<CommandResult> reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) return OJson(nullptr);
  else return OJson(std::move(*r));
}

CommandResult ok(OJson v) { return v; }

std::vector<Route> build_routes() {
  using enum RunMode;
  using K = ArgKind;
  return {
      // Application log
      {"get_log_dir", "app_log", Inline, {},
       [](Call& c) { return std::optional(ok(app_log::get_log_dir(*c.states.log_state))); }},
      {"open_log_dir", "app_log", Inline, {},
       [](Call& c) -> std::optional<CommandResult> {
         // The opener is waited for off the UI thread, so a hanging opener cannot freeze the window.
         auto state = c.states.log_state;
         auto reply = c.deferred_reply();
         rt::spawn([state, reply] {
           auto r = app_log::open_log_dir(*state);
           reply(r ? CommandResult(OJson(nullptr)) : CommandResult(std::unexpected(r.error())));
         });
         return std::nullopt;
       }},
      {"clear_log_files", "app_log", Inline, {},
       [](Call& c) { return reply_of(app_log::clear_log_files(*c.states.log_state)); }},
      {"set_log_enabled", "app_log", Inline, {{"enabled", K::Boolean}},
       [](Call& c) { return reply_of(app_log::set_log_enabled(c.app, *c.states.log_state, c.boolean("enabled"))); }},
      {"get_log_enabled", "app_log", Inline, {},
       [](Call&) { return std::optional(ok(app_log::get_log_enabled())); }},
      // Sample store
      {"append_device_samples", "db", Inline, {{"samples", K::Value}},
       [](Call& c) -> std::optional<CommandResult> {
         auto rows = db::read_device_sample_rows(c.value("samples"));
         if (!rows) return std::unexpected(c.invalid_args("samples", rows.error()));
         return reply_of(db::append_device_samples(*c.states.db, *rows));
       }},
      {"clear_all_devices", "db", Inline, {}, [](Call& c) { return reply_of(db::clear_all_devices(*c.states.db)); }},
      {"factory_reset_application", "db", Inline, {},
       [](Call& c) { return reply_of(db::factory_reset_application(*c.states.db, *c.states.demo_db)); }},
      {"demo_clear_all_devices", "demo_db", Inline, {},
       [](Call& c) { return reply_of(demo_db::demo_clear_all_devices(*c.states.demo_db)); }},
      {"get_device_table_rows", "db", Inline, {},
       [](Call& c) { return reply_of(db::get_device_table_rows(*c.states.db)); }},
      {"list_hidden_device_ids", "db", Inline, {},
       [](Call& c) { return reply_of(db::list_hidden_device_ids(*c.states.db)); }},
      {"hide_device_from_list", "db", Inline, {{"deviceId", K::Text}},
       [](Call& c) { return reply_of(db::hide_device_from_list(*c.states.db, c.text("deviceId"))); }},
      {"unhide_device_from_list", "db", Inline, {{"deviceId", K::Text}},
       [](Call& c) { return reply_of(db::unhide_device_from_list(*c.states.db, c.text("deviceId"))); }},
      {"list_sample_devices", "db", Inline, {}, [](Call& c) { return reply_of(db::list_sample_devices(*c.states.db)); }},
      {"demo_get_device_table_rows", "demo_db", Inline, {},
       [](Call& c) { return reply_of(demo_db::demo_get_device_table_rows(*c.states.demo_db)); }},
      {"demo_list_sample_devices", "demo_db", Inline, {},
       [](Call& c) { return reply_of(demo_db::demo_list_sample_devices(*c.states.demo_db)); }},
      {"export_devices_save_as", "db", Inline, {{"args", K::Value}},
       [](Call& c) -> std::optional<CommandResult> {
         auto args = db::extract_export_devices_args(c);
         if (!args) return std::unexpected(std::move(args.error()));
         return reply_of(db::path_or_null(db::export_devices_save_as(*c.states.db, c.app, *args)));
       }},
      {"demo_export_devices_save_as", "demo_db", Inline, {{"args", K::Value}},
       [](Call& c) -> std::optional<CommandResult> {
         auto args = db::extract_export_devices_args(c);
         if (!args) return std::unexpected(std::move(args.error()));
         return reply_of(db::path_or_null(demo_db::demo_export_devices_save_as(*c.states.demo_db, c.app, *args)));
       }},
      {"save_chart_png_save_as", "db", Inline, {{"args", K::Value}},
       [](Call& c) -> std::optional<CommandResult> {
         auto args = db::extract_save_chart_png_args(c);
         if (!args) return std::unexpected(std::move(args.error()));
         return reply_of(db::path_or_null(db::save_chart_png_save_as(c.app, *args)));
       }},
      {"get_live_chart_series", "db", Inline, {{"deviceIds", K::OptTextList}},
       [](Call& c) { return reply_of(db::get_live_chart_series(*c.states.db, c.opt_text_list("deviceIds"))); }},
      {"demo_get_chart_series", "demo_db", Inline, {{"deviceIds", K::OptTextList}},
       [](Call& c) {
         return reply_of(demo_db::demo_get_chart_series(*c.states.demo_db, c.opt_text_list("deviceIds")));
       }},
      {"demo_ensure_dataset", "demo_db", Inline, {},
       [](Call& c) { return reply_of(demo_db::demo_ensure_dataset(*c.states.demo_db)); }},
      // Device link
      {"ble_start_scan", "ble", Task, {},
       [](Call& c) {
         ble::ble_start_scan(ble::LinkContext::from(c.states, c.app));
         return std::optional(ok(nullptr));
       }},
      {"ble_stop_scan", "ble", Inline, {},
       [](Call& c) {
         ble::ble_stop_scan(c.app, *c.states.running, c.states.log_state.get());
         return std::optional(ok(nullptr));
       }},
      {"ble_check_adapter", "ble", Task, {},
       [](Call& c) { return reply_of(ble::ble_check_adapter(ble::LinkContext::from(c.states, c.app).setup->central)); }},
      {"ble_get_connection_metrics", "ble", Inline, {},
       [](Call& c) { return std::optional(ok(ble::to_json(c.states.metrics->report()))); }},
      {"ble_is_device_connected", "ble", Task, {{"deviceId", K::Text}},
       [](Call& c) {
         return reply_of(ble::ble_is_device_connected(ble::LinkContext::from(c.states, c.app), c.text("deviceId")));
       }},
      {"ble_flash_device_led", "ble", Task, {{"deviceId", K::Text}},
       [](Call& c) {
         return reply_of(ble::ble_flash_device_led(ble::LinkContext::from(c.states, c.app), c.text("deviceId")));
       }},
      {"ble_set_device_name", "ble", Task, {{"deviceId", K::Text}, {"name", K::Text}},
       [](Call& c) {
         return reply_of(
             ble::ble_set_device_name(ble::LinkContext::from(c.states, c.app), c.text("deviceId"), c.text("name")));
       }},
      {"ble_sync_device_time", "ble", Task, {{"deviceId", K::Text}},
       [](Call& c) {
         return reply_of(ble::ble_sync_device_time(ble::LinkContext::from(c.states, c.app), c.text("deviceId")));
       }},
      // Shop
      {"open_shop_product_in_browser", "shop_product", Inline, {{"url", K::OptText}},
       [](Call& c) -> std::optional<CommandResult> {
         // Waited for off the UI thread: a desktop whose opener waits for the browser cannot
         // freeze the window.
         auto reply = c.deferred_reply();
         rt::spawn([url = c.opt_text("url"), reply] {
           auto r = shop_product::open_shop_product_in_browser(url);
           reply(r ? CommandResult(OJson(nullptr)) : CommandResult(std::unexpected(r.error())));
         });
         return std::nullopt;
       }},
  };
}

}  // namespace

const std::vector<Route>& route_table() {
  static const std::vector<Route> routes = build_routes();
  return routes;
}

}  // namespace tallymere
