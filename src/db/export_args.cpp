/*
 * Turns the JSON arguments of the export and chart-image commands into typed records, or returns
 * the text of the first fault found. Each record has a table that pairs its keys with a presence
 * rule and a small reader function, and read_record fills the record from that table. The export
 * filter is a tagged variant, so read_export_filter first reads its tag and then picks the
 * matching field table; filter_into plugs that reader into the table of the export record. A
 * filter may come as an object or as an array with the tag in front.
 */
#include "db/export_args.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "util/record_read.hpp"

namespace tallymere::db {
namespace {

using json_read::FieldOf;
using json_read::json;
using json_read::Presence;
using json_read::Result;

enum class Kind { All, Single, Range };
// The order must follow Kind, because read_kind casts the index of the match: "range" is at index
// 2 and becomes Kind::Range. The comparison is exact, so "Range" is an unknown variant.
constexpr std::array<std::string_view, 3> kKinds{"all", "single", "range"};

Result<Kind> read_kind(const json& v) {
  if (!v.is_string()) return std::unexpected(json_read::invalid_type(v, "variant identifier"));
  const std::string& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (s == kKinds[i]) return static_cast<Kind>(i);
  return std::unexpected(json_read::unknown_variant(s, kKinds));
}

// The member is a template argument, so each instantiation is a plain function whose address fits
// a field table. On a fault the member keeps its old value.
template <class R, auto Member>
Result<void> text_into(R& record, const json& v) {
  auto s = json_read::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  record.*Member = std::move(*s);
  return {};
}

constexpr std::array<FieldOf<ExportFilterSingle>, 1> kSingleFields{{
    {"date", Presence::Required, &text_into<ExportFilterSingle, &ExportFilterSingle::date>},
}};
constexpr std::array<FieldOf<ExportFilterRange>, 2> kRangeFields{{
    {"from", Presence::Required, &text_into<ExportFilterRange, &ExportFilterRange::from>},
    {"to", Presence::Required, &text_into<ExportFilterRange, &ExportFilterRange::to>},
}};

// The variant's fields from the elements after the tag.
template <class R, std::size_t N>
Result<ExportFilter> variant_from_elements(const json& array, std::string_view variant,
                                           const std::array<FieldOf<R>, N>& fields) {
  // The array must not be empty, or this subtraction would wrap around; read_export_filter checks
  // that before it reads the tag.
  std::size_t given = array.size() - 1;
  R record{};
  for (std::size_t i = 0; i < N; ++i) {
    // The length is checked field by field, so an earlier bad element is reported before a missing
    // one. With ["range", "a"], given is 1: "a" is read into from, then i = 1 fails with length 1.
    if (i >= given)
      return std::unexpected(json_read::invalid_length(
          given, fmt::format("struct variant ExportFilter::{} with {} element{}", variant, N, N == 1 ? "" : "s")));
    if (auto r = fields[i].read(record, array[i + 1]); !r) return std::unexpected(std::move(r.error()));
  }
  // Surplus elements are reported last: ["single", "a", "b"] reads "a" and then fails, as given is
  // 2 and N is 1.
  if (given > N) return std::unexpected(json_read::invalid_length(given, json_read::elements_in_sequence(N)));
  return record;
}

template <class R, std::size_t N>
Result<ExportFilter> variant_from_map(const json& object, const std::array<FieldOf<R>, N>& fields) {
  R record{};
  // The object still contains the tag, which is not in fields, so this relies on read_record
  // passing over that key.
  if (auto r = json_read::read_record(object, "", fields, record); !r) return std::unexpected(std::move(r.error()));
  return record;
}

Result<void> filter_into(ExportDevicesArgs& a, const json& v) {
  auto f = read_export_filter(v);
  if (!f) return std::unexpected(std::move(f.error()));
  a.filter = std::move(*f);
  return {};
}

Result<void> device_ids_into(ExportDevicesArgs& a, const json& v) {
  auto ids = json_read::read_opt_string_list(v);
  if (!ids) return std::unexpected(std::move(ids.error()));
  a.device_ids = std::move(*ids);
  return {};
}

Result<void> merge_into(ExportDevicesArgs& a, const json& v) {
  auto b = json_read::read_bool(v);
  if (!b) return std::unexpected(std::move(b.error()));
  a.merge_by_hour = *b;
  return {};
}

// A new ExportDevicesArgs already holds ExportFilterAll, the variant's first alternative. The
// filter is therefore required; otherwise a forgotten one would pass for "all".
constexpr std::array<FieldOf<ExportDevicesArgs>, 3> kExportFields{{
    {"filter", Presence::Required, &filter_into},
    {"deviceIds", Presence::Option, &device_ids_into},
    {"mergeByHour", Presence::Default, &merge_into},
}};

constexpr std::array<FieldOf<SaveChartPngArgs>, 2> kPngFields{{
    {"pngBase64", Presence::Required, &text_into<SaveChartPngArgs, &SaveChartPngArgs::png_base64>},
    {"defaultFileName", Presence::Required, &text_into<SaveChartPngArgs, &SaveChartPngArgs::default_file_name>},
}};

}  // namespace

Result<ExportFilter> read_export_filter(const json& v) {
  if (v.is_object()) {
    // Only the tag is decoded while the keys are visited; the others wait for the variant.
    auto tag = v.find("kind");
    if (tag == v.end()) return std::unexpected(json_read::missing_field("kind"));
    auto kind = read_kind(*tag);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      // Other keys beside the tag are not looked at here, while the array form below refuses
      // elements after "all".
      case Kind::All: return ExportFilterAll{};
      case Kind::Single: return variant_from_map(v, kSingleFields);
      case Kind::Range: return variant_from_map(v, kRangeFields);
    }
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(json_read::missing_field("kind"));
    auto kind = read_kind(v[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case Kind::All:
        // The tag itself is not counted: ["all", "x"] is reported as length 1 where 0 elements are
        // expected.
        if (v.size() > 1)
          return std::unexpected(json_read::invalid_length(v.size() - 1, json_read::elements_in_sequence(0)));
        return ExportFilterAll{};
      case Kind::Single: return variant_from_elements(v, "Single", kSingleFields);
      case Kind::Range: return variant_from_elements(v, "Range", kRangeFields);
    }
  }
  // Both switches return for every Kind, so just values that are neither object nor array, such as
  // null or a plain string, get here.
  return std::unexpected(json_read::invalid_type(v, "internally tagged enum ExportFilter"));
}

Result<ExportDevicesArgs> read_export_devices_args(const json& v) {
  ExportDevicesArgs a;
  if (auto r = json_read::read_record(v, "ExportDevicesArgs", kExportFields, a); !r)
    return std::unexpected(std::move(r.error()));
  return a;
}

// The image stays base64 text; it is neither decoded nor checked here.
Result<SaveChartPngArgs> read_save_chart_png_args(const json& v) {
  SaveChartPngArgs a;
  if (auto r = json_read::read_record(v, "SaveChartPngArgs", kPngFields, a); !r)
    return std::unexpected(std::move(r.error()));
  return a;
}

}  // namespace tallymere::db
