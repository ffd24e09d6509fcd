/*
 * Assembles the context that the device link runs with: the shared states are passed on as they
 * are, and gaps in the platform setup are filled from one process-wide default.
 */
#include "ble/link.hpp"

#include "ble/init_worker.hpp"

namespace tallymere::ble {

std::shared_ptr<const LinkSetup> default_link_setup() {
  static const std::shared_ptr<const LinkSetup> setup = [] {
    auto s = std::make_shared<LinkSetup>();
    s->central = central::bluez_manager_factory();
    s->key = velmori::build_key();
    s->init_worker = run_device_init_worker;
    return s;
  }();
  return setup;
}

LinkContext LinkContext::from(const AppStates& states, AppHandle& app) {
  std::shared_ptr<const LinkSetup> setup = states.link_setup ? states.link_setup : default_link_setup();
  if (!setup->central || !setup->init_worker) {
    // The setup is reached through a pointer to const and may be shared, so gaps are filled in a
    // copy, which keeps the given timing, key and adapter check.
    auto filled = std::make_shared<LinkSetup>(*setup);
    if (!filled->central) filled->central = default_link_setup()->central;
    if (!filled->init_worker) filled->init_worker = run_device_init_worker;
    setup = std::move(filled);
  }
  return LinkContext{&app,           states.running,   states.registry,  states.adapter, states.gatt_gate,
                     states.prewarm, states.metrics,   states.log_state, states.db,      std::move(setup)};
}

}  // namespace tallymere::ble
