#pragma once
// The device link's time constants and retry counts in one place. The defaults are the values the
// application runs with; tests hand in shorter ones.
#include <chrono>
#include <cstdint>

namespace tallymere::ble {

using std::chrono::milliseconds;

struct LinkTiming {
  // Central-event loop: longest wait for the next event before the stop flag is read again.
  milliseconds scan_event_wait{550};
  // A start right after a stop: longest wait for the older scan task to end before the registry is
  // emptied (its loop needs one wait plus the event in hand; more only if the central hangs).
  milliseconds restart_wait{5'000};

  // Initialisation worker: pause of every turn; a failed device waits this many turns.
  milliseconds init_pause{250};
  std::uint64_t init_retry_turns = 30;
  // Longest wait of the worker for a running prewarm of its device.
  milliseconds prewarm_wait{60'000};

  // Finding a peripheral in the adapter's cache.
  unsigned resolve_attempts = 15;
  milliseconds resolve_pause{150};
  // Pause before the one repeated service discovery.
  milliseconds discover_retry_pause{300};
  // Pause between the disconnect and the one reconnect when the counter service stays incomplete.
  milliseconds reconnect_pause{250};
  // Pause between the disconnect and the reconnect of a GATT session whose subscription failed.
  milliseconds session_recovery_pause{250};

  // Reply limits of the counter commands, counted from the end of the write.
  milliseconds flash_led_reply{20'000};
  milliseconds set_name_reply{12'000};
  milliseconds sync_time_reply{12'000};
  milliseconds init_set_date_reply{12'000};
  milliseconds get_name_reply{8'000};
};

}  // namespace tallymere::ble
