// Sample times through the dispatcher: a `recordedAt` that is not "yyyy-MM-dd HH:mm:ss" naming a
// real date and time is refused with its batch, so no stored row can break the chart later.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "db_fixture.hpp"

namespace tallymere::dbtest {
namespace {

class SampleTimes : public StoreTest {};

TEST_F(SampleTimes, MalformedTimesAreRefusedWithTheirBatch) {
  append({sample("kept", 1, "2024-02-29 23:59:59"), sample("kept", 2, "2024-03-01 00:00:00")});
  const char* refused[] = {
      "2024-05-01 10:00",     // no seconds
      "2024",                 // a year alone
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
    Json batch = Json::array({sample("new", 5, "2024-05-02 08:00:00"), sample("new", 6, at)});
    const std::string text = err("append_device_samples", Json{{"samples", batch}});
    EXPECT_EQ(text, fmt::format("第 2 条样本的记录时间无效（应为 yyyy-MM-dd HH:mm:ss）：{}", at));
  }
  EXPECT_EQ(live_rows("SELECT device_id, recorded_at FROM velmori_device_samples ORDER BY sample_id"),
            (Rows{{"kept", "2024-02-29 23:59:59"}, {"kept", "2024-03-01 00:00:00"}}))
      << "nothing of a refused batch is stored";
  // The chart keeps working on what was stored.
  auto series = ok("get_live_chart_series");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["samples"].size(), 2u);
  EXPECT_EQ(series[0]["samples"][1]["dayIndex"], 1);
}

}  // namespace
}  // namespace tallymere::dbtest
