// Reading the rfkill folder: which switches block which adapter.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/rfkill.hpp"
#include "support/temp_dir.hpp"

namespace tallymere::testing {
namespace {

using platform::RadioBlock;

// One entry of the folder. lay_out writes each field that is not empty to a file of the same name.
struct Switch {
  std::string type, name, soft, hard;
};

// rfkill0, rfkill1 ... as the kernel lays them out.
void lay_out(const std::filesystem::path& dir, const std::vector<Switch>& switches) {
  int n = 0;
  for (const auto& s : switches) {
    const auto entry = dir / ("rfkill" + std::to_string(n++));
    std::filesystem::create_directories(entry);
    // The values end in a newline, as they do in sysfs, so the reader has to match "hci0" against
    // "hci0\n".
    for (const auto& [file, value] :
         std::map<std::string, std::string>{{"type", s.type}, {"name", s.name}, {"soft", s.soft}, {"hard", s.hard}})
      if (!value.empty()) std::ofstream(entry / file) << value << "\n";
  }
}

// A Bluetooth switch counts when it carries the adapter's name or is not tied to another adapter,
// as with tpacpi_bluetooth_sw. hci1 is therefore ignored for hci0 even when blocked both ways, and
// hard outranks soft whichever switch reports it.
TEST(Rfkill, WhichSwitchesBlockTheAdapter) {
  struct Case {
    const char* what;
    std::vector<Switch> switches;
    RadioBlock expected;
  } cases[] = {
      {"no switches", {}, RadioBlock::none},
      {"the adapter's switch, unblocked", {{"bluetooth", "hci0", "0", "0"}}, RadioBlock::none},
      {"the adapter's switch, soft", {{"bluetooth", "hci0", "1", "0"}}, RadioBlock::soft},
      {"the adapter's switch, hard", {{"bluetooth", "hci0", "0", "1"}}, RadioBlock::hard},
      {"the laptop's Bluetooth switch, hard, beats a soft one",
       {{"bluetooth", "hci0", "1", "0"}, {"bluetooth", "tpacpi_bluetooth_sw", "0", "1"}},
       RadioBlock::hard},
      {"another adapter's switch does not count", {{"bluetooth", "hci1", "1", "1"}}, RadioBlock::none},
      {"a wireless LAN switch does not count", {{"wlan", "phy0", "1", "1"}}, RadioBlock::none},
      {"a switch without its files blocks nothing", {{"bluetooth", "hci0", "", ""}}, RadioBlock::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs a fresh folder: lay_out numbers from 0 each time, so an rfkill1 left by the
    // two-switch case would still count in the next.
    TempDir dir("tallymere-rfkill");
    lay_out(dir.path(), c.switches);
    EXPECT_EQ(platform::bluetooth_block(dir.path(), "hci0"), c.expected);
  }
  // A system without the folder reads as unblocked, not as an error.
  EXPECT_EQ(platform::bluetooth_block("/nonexistent/rfkill", "hci0"), RadioBlock::none);
}

}  // namespace
}  // namespace tallymere::testing
