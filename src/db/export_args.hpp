#pragma once
// The record arguments of the export and chart-image commands, read under the key `args`.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json_read.hpp"

namespace tallymere::db {

// Dates are kept exactly as sent; they are not checked here.
struct ExportFilterAll {
  bool operator==(const ExportFilterAll&) const = default;
};
struct ExportFilterSingle {
  std::string date;
  bool operator==(const ExportFilterSingle&) const = default;
};
struct ExportFilterRange {
  std::string from;
  std::string to;
  bool operator==(const ExportFilterRange&) const = default;
};
using ExportFilter = std::variant<ExportFilterAll, ExportFilterSingle, ExportFilterRange>;

struct ExportDevicesArgs {
  ExportFilter filter;
  std::optional<std::vector<std::string>> device_ids;  // as sent, duplicates included
  bool merge_by_hour = false;
  bool operator==(const ExportDevicesArgs&) const = default;
};

struct SaveChartPngArgs {
  std::string png_base64;
  std::string default_file_name;
  bool operator==(const SaveChartPngArgs&) const = default;
};

// The reader's texts, without the dispatcher's wrapper (the route adds it).
json_read::Result<ExportFilter> read_export_filter(const json_read::json& value);
json_read::Result<ExportDevicesArgs> read_export_devices_args(const json_read::json& value);
json_read::Result<SaveChartPngArgs> read_save_chart_png_args(const json_read::json& value);

}  // namespace tallymere::db
