/*
 * Gathers the shared states and the Bluetooth setup that a device command needs into one
 * LinkContext, using the setup in the states if there is one and the BlueZ default otherwise.
 */
#include "command/app_handle.hpp"
#include "lib/states.hpp"
#include "platform/bluez/adapter_check.hpp"
#include "platform/bluez/bluez.hpp"

namespace tallymere {

std::shared_ptr<const ble::LinkSetup> default_link_setup() {
  static const std::shared_ptr<const ble::LinkSetup> setup = [] {
    auto s = std::make_shared<ble::LinkSetup>();
    s->central = central::bluez_manager_factory();
    s->check_adapter = central::bluez_adapter_check();
    return s;
  }();
  return setup;
}

ble::LinkContext link_context(const AppStates& states, AppHandle& app) {
  std::shared_ptr<const ble::LinkSetup> setup = states.link_setup ? states.link_setup : default_link_setup();
  if (!setup->central) {
    // The setup is shared and const, so gaps are filled in a copy. The checker is filled only
    // along with `central`: a setup that brings its own `central` keeps an empty checker.
    auto filled = std::make_shared<ble::LinkSetup>(*setup);
    filled->central = default_link_setup()->central;
    if (!filled->check_adapter) filled->check_adapter = default_link_setup()->check_adapter;
    setup = std::move(filled);
  }
  return ble::LinkContext{&app,           states.running, states.registry,  states.adapter, states.gatt_gate,
                          states.prewarm, states.metrics, states.log_state, states.db,      std::move(setup)};
}

}  // namespace tallymere
