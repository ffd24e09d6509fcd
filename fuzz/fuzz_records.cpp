// The record readers on any JSON text: the sample rows of append_device_samples, ExportDevicesArgs
// (with its tagged ExportFilter) and SaveChartPngArgs. A record that is read writes back, in the
// object form and in the array form, to JSON that reads as the same record; a refusal is a text.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "db/export_args.hpp"
#include "db/samples.hpp"
#include "fuzz_check.hpp"

namespace {

namespace db = tallymere::db;
using json = nlohmann::json;

bool same(const db::DeviceSampleRow& a, const db::DeviceSampleRow& b) {
  // Speeds come from JSON numbers, which are never NaN; -0.0 and 0.0 must stay apart.
  return a.device_id == b.device_id && a.incremental == b.incremental && a.today_count == b.today_count &&
         a.synced == b.synced && std::signbit(a.speed) == std::signbit(b.speed) && a.speed == b.speed &&
         a.recorded_at == b.recorded_at;
}

// Reads the rows, writes them in both accepted forms, reads those again and compares row by row. A
// refused value only has to come with a text.
void check_sample_rows(const json& v) {
  auto rows = db::read_device_sample_rows(v);
  if (!rows) {
    FUZZ_CHECK(!rows.error().empty(), "an empty refusal");
    return;
  }
  // No element may be dropped or added, and nothing but an array may be accepted.
  FUZZ_CHECK(v.is_array() && rows->size() == v.size(), "a row for every element");
  json objects = json::array(), arrays = json::array();
  for (const auto& r : *rows) {
    objects.push_back({{"deviceId", r.device_id},
                       {"incremental", r.incremental},
                       {"todayCount", r.today_count},
                       {"synced", r.synced},
                       {"speed", r.speed},
                       {"recordedAt", r.recorded_at}});
    arrays.push_back(json::array({r.device_id, r.incremental, r.today_count, r.synced, r.speed, r.recorded_at}));
  }
  for (const json* form : {&objects, &arrays}) {
    // Going through dump() and parse() puts the values into real JSON text, so a speed must also
    // survive being printed and read again.
    auto again = db::read_device_sample_rows(json::parse(form->dump()));
    FUZZ_CHECK(again && again->size() == rows->size(), "written rows do not read back: %s",
               again ? "count" : again.error().c_str());
    for (std::size_t i = 0; i < rows->size(); ++i) FUZZ_CHECK(same((*rows)[i], (*again)[i]), "row %zu differs", i);
  }
}

// Writes a filter in the form asked for: a range becomes ["range", from, to] or an object with
// kind, from and to. The last branch uses std::get, which throws for any other alternative, so a
// new filter kind needs its own branch here.
json filter_json(const db::ExportFilter& f, bool array_form) {
  if (std::holds_alternative<db::ExportFilterAll>(f)) return array_form ? json::array({"all"}) : json{{"kind", "all"}};
  if (const auto* s = std::get_if<db::ExportFilterSingle>(&f))
    return array_form ? json::array({"single", s->date}) : json{{"kind", "single"}, {"date", s->date}};
  const auto& r = std::get<db::ExportFilterRange>(f);
  return array_form ? json::array({"range", r.from, r.to}) : json{{"kind", "range"}, {"from", r.from}, {"to", r.to}};
}

void check_export_args(const json& v) {
  auto a = db::read_export_devices_args(v);
  if (!a) {
    FUZZ_CHECK(!a.error().empty(), "an empty refusal");
    return;
  }
  // The filter follows the form of the record around it, so tagged objects and tagged arrays are
  // both read back.
  for (bool array_form : {false, true}) {
    // Absent ids are written as null, which keeps them apart from an empty list.
    json ids = a->device_ids ? json(*a->device_ids) : json(nullptr);
    json written = array_form ? json::array({filter_json(a->filter, true), ids, a->merge_by_hour})
                              : json{{"filter", filter_json(a->filter, false)},
                                     {"deviceIds", ids},
                                     {"mergeByHour", a->merge_by_hour}};
    auto again = db::read_export_devices_args(json::parse(written.dump()));
    // The whole record is compared, so a field that is lost or changed on the way shows up here.
    FUZZ_CHECK(again && *again == *a, "export arguments do not read back: %s", written.dump().c_str());
  }
}

void check_png_args(const json& v) {
  auto a = db::read_save_chart_png_args(v);
  if (!a) {
    FUZZ_CHECK(!a.error().empty(), "an empty refusal");
    return;
  }
  // The image stays in its Base64 text here; the check is about carrying both strings through
  // unchanged, not about decoding.
  for (const json& written : {json{{"pngBase64", a->png_base64}, {"defaultFileName", a->default_file_name}},
                              json::array({a->png_base64, a->default_file_name})}) {
    auto again = db::read_save_chart_png_args(json::parse(written.dump()));
    FUZZ_CHECK(again && *again == *a, "image arguments do not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (v.is_discarded()) return 0;
  // Each reader gets the same value whatever its shape, so a value meant for one also tests how
  // the others refuse it.
  check_sample_rows(v);
  check_export_args(v);
  check_png_args(v);
  // The same readers inside the usual wrappers: a record under its key, a list of one.
  check_sample_rows(json::array({v}));
  // Lets a bare filter serve as input: ["all"] is offered as {"filter": ["all"]}. The other keys
  // are left out, and either outcome is fine as long as the check holds.
  check_export_args(json{{"filter", v}});
  return 0;
}
