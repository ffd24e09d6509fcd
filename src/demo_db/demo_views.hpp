#pragma once
// The demo twins of the CSV export and the chart series: the same steps on the demo tables, with
// the stored values as they are and their own texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/chart_series.hpp"
#include "db/csv_export.hpp"

namespace tallymere::demo_db {

extern const db::ExportFlavour kDemoExport;
extern const db::SeriesFlavour kDemoSeries;

db::StoreResult<std::optional<std::string>> demo_export_devices_save_as(db::DemoDbState& db, AppHandle& app,
                                                                        const db::ExportDevicesArgs& args);
// Day numbers stop at 2 (the data set spans three days); a time without one local instant fails.
db::StoreResult<std::vector<db::ChartSeries>> demo_get_chart_series(
    db::DemoDbState& db, const std::optional<std::vector<std::string>>& device_ids);
db::StoreResult<db::ChartColumns> demo_get_chart_columns(db::DemoDbState& db,
                                                         const std::optional<std::vector<std::string>>& device_ids,
                                                         std::optional<std::int64_t> after_id);

}  // namespace tallymere::demo_db
