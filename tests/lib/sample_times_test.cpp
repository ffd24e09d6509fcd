// Sample times through the dispatcher: a `recordedAt` that is not "yyyy-MM-dd HH:mm:ss" naming a
// real date and time is refused with its batch, so no stored row can break the chart later.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "app_log/app_log.hpp"
#include "command/dispatcher.hpp"
#include "lib/app.hpp"
#include "lib/routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

Json row(const std::string& id, std::int64_t inc, const std::string& at) {
  return Json{{"deviceId", id}, {"incremental", inc}, {"todayCount", inc},
              {"synced", true}, {"speed", 1.0},       {"recordedAt", at}};
}

class SampleTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.data_dir = tmp.path() / "data";
    app.log_dir = tmp.path() / "logs";
    states.running = std::make_shared<ScanRunningFlag>(false);
    states.registry = std::make_shared<ble::DeviceRegistry>();
    setup_app(app, states);
    ASSERT_FALSE(states.db->in_memory);
  }
  // The reply of a command, inline or a task.
  CommandResult call(const std::string& name, Json args = Json::object()) {
    Dispatcher d(app, route_table(states));
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto reply = done->get_future();
    EXPECT_TRUE(d.dispatch(name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); }));
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("no reply"));
    return reply.get();
  }
  testing::TempDir tmp;
  testing::TestApp app;
  AppStates states;
};

TEST_F(SampleTimes, MalformedTimesAreRefusedWithTheirBatch) {
  ASSERT_EQ(call("append_device_samples",
                 Json{{"samples", {row("kept", 1, "2024-02-29 23:59:59"), row("kept", 2, "2024-03-01 00:00:00")}}}),
            CommandResult(OJson(nullptr)));
  const char* refused[] = {
      "2024-05-01 10:00",  // no seconds
      "2024",              // a year alone
      "",
      "2024-05-01T10:00:00",  // another separator
      "2024-5-1 10:00:00",    // not zero-padded
      " 2024-05-01 10:00:00",
      "2024-05-01 10:00:00 ",
      "2024-05-01 10:00:00.5",
      "2023-02-29 10:00:00",  // no such day
      "2024-04-31 10:00:00",
      "2024-13-01 10:00:00",
      "2024-00-10 10:00:00",
      "2024-05-00 10:00:00",
      "2024-05-01 24:00:00",
      "2024-05-01 10:60:00",
      "2024-05-01 10:00:60",
      "２０２４-05-01 10:00:00",  // full-width digits
      "+024-05-01 10:00:00",
  };
  for (const char* at : refused) {
    SCOPED_TRACE(at);
    Json batch = Json::array({row("new", 5, "2024-05-02 08:00:00"), row("new", 6, at)});
    EXPECT_EQ(
        call("append_device_samples", Json{{"samples", batch}}),
        CommandResult(std::unexpected(fmt::format("第 2 条样本的记录时间无效（应为 yyyy-MM-dd HH:mm:ss）：{}", at))));
  }
  // Nothing of a refused batch is stored, and the chart keeps working on what was.
  auto devices = call("list_sample_devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->dump(), R"([{"deviceId":"kept","name":"kept"}])");
  auto series = call("get_live_chart_series");
  ASSERT_TRUE(series) << series.error();
  ASSERT_EQ(series->size(), 1u);
  ASSERT_EQ((*series)[0]["samples"].size(), 2u);
  EXPECT_EQ((*series)[0]["samples"][1]["dayIndex"], 1);
}

}  // namespace
}  // namespace tallymere
