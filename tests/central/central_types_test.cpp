/*
 * Checks the plain value types of the central layer without any adapter: parsing, printing and
 * comparing UUIDs, building peripheral ids from addresses, and naming adapter states.
 */
#include <gtest/gtest.h>

#include "platform/central.hpp"

namespace tallymere::central {
namespace {

TEST(Uuid, ParsesEveryFormAndWritesTheCanonicalOne) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Short forms fill the front of the base UUID: "ffe1" is padded to 0000ffe1 and "0000180f" is
  // used as it stands. The last row has the right length of 36 characters but a misplaced hyphen,
  // so a length check alone would let it through.
  const Case cases[] = {
      {"0000ffe0-0000-1000-8000-00805f9b34fb", "0000ffe0-0000-1000-8000-00805f9b34fb"},
      {"0000FFE4-0000-1000-8000-00805F9B34FB", "0000ffe4-0000-1000-8000-00805f9b34fb"},
      {"ffe1", "0000ffe1-0000-1000-8000-00805f9b34fb"},
      {"0000180f", "0000180f-0000-1000-8000-00805f9b34fb"},
      {"6e400001b5a3f393e0a9e50e24dcca9e", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
      {"", nullptr},
      {"ffe", nullptr},
      {"0000ffe0-0000-1000-8000-00805f9b34f", nullptr},
      {"0000ffe0x0000-1000-8000-00805f9b34fb", nullptr},
      {"0000ffe0-0000-1000-8000-00805f9b34fg", nullptr},
      {"00-00ffe0-0000-1000-8000-00805f9b34f", nullptr},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in;
      continue;
    }
    // The next line dereferences the result, so a failed parse has to stop the test here.
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->to_string(), c.out);
  }
  EXPECT_EQ(Uuid::from_u16(0xFFE0), *Uuid::parse("0000ffe0-0000-1000-8000-00805f9b34fb"));
  EXPECT_EQ(kCounterNotifyChar.to_string(), "0000ffe4-0000-1000-8000-00805f9b34fb");
  EXPECT_LT(kCounterService, kCounterWriteChar);
}

TEST(PeripheralId, IsTheAddressInLowerCaseWithColons) {
  EXPECT_EQ(peripheral_id_from_address("AA:BB:CC:DD:EE:0F").text, "aa:bb:cc:dd:ee:0f");
  // Ids made from either spelling must compare equal, or a lookup by id could miss a known device.
  EXPECT_EQ(peripheral_id_from_address("aa:bb:cc:dd:ee:0f"), peripheral_id_from_address("AA:bb:CC:dd:EE:0F"));
}

TEST(AdapterState, Names) {
  EXPECT_EQ(adapter_state_name(AdapterState::unknown), "Unknown");
  EXPECT_EQ(adapter_state_name(AdapterState::powered_on), "PoweredOn");
  EXPECT_EQ(adapter_state_name(AdapterState::powered_off), "PoweredOff");
}

}  // namespace
}  // namespace tallymere::central
