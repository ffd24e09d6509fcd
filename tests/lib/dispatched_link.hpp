#pragma once
// The device link's states over a central of the test's choice, registered as the application's
// and reached through the application's own route table.
#include <future>
#include <string>

#include "command/dispatcher.hpp"
#include "db/db_state.hpp"
#include "lib/routes.hpp"
#include "lib/states.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {

struct DispatchedLink : LinkFixture {
  explicit DispatchedLink(bool real_waits = false) : LinkFixture(real_waits) {
    registered.running = states.running;
    registered.registry = states.registry;
    registered.log_state = states.log_state;
    registered.db = states.db;
    registered.demo_db = std::make_shared<db::DemoDbState>(db::open_demo_db_in_memory(), true);
    registered.adapter = states.adapter;
    registered.gatt_gate = states.gatt_gate;
    registered.prewarm = states.prewarm;
    registered.metrics = states.metrics;
    registered.link_setup = setup;
  }

  // The reply of a command sent as the page sends it, waited for up to `limit`.
  CommandResult call(const std::string& name, Json args = Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto reply = done->get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); }));
    if (reply.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no reply"));
    return reply.get();
  }

  AppStates registered;
  Dispatcher dispatcher{app, route_table(registered)};
};

}  // namespace tallymere::testing
