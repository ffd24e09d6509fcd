// The record arguments of the export and chart-image commands: what is accepted, and every
// refusal with the reader's exact text.
#include <gtest/gtest.h>

#include <variant>

#include "db/export_args.hpp"

namespace tallymere::db {
namespace {

using json_read::json;

// Parses JSON text and hands it to the two argument readers, one for device exports and one for
// saving a chart image. A reader returns either the filled record or an error string, and the
// tests pin both sides: the accepted forms with the record they give, and the refused ones with
// the exact message. Records and filters can come as an object with named fields or as an array in
// fixed field order. The readers check shape and types but do not judge the content, such as
// whether a date exists.
struct Accepted {
  const char* args;
  ExportDevicesArgs expected;
};

TEST(ExportArgs, Accepted) {
  using Ids = std::vector<std::string>;
  // A null or absent deviceIds gives no list, while [] gives an empty list, and the two stay
  // distinct. Given ids keep their order and duplicates. Unknown keys are ignored, and so are date
  // and from under the kind "all", even when from is a number. In the array form the order is
  // filter, deviceIds, mergeByHour; the third may be left out and is then false, but the second
  // must be present, if only as null.
  const Accepted cases[] = {
      {R"({"filter":{"kind":"all"}})", {ExportFilterAll{}, std::nullopt, false}},
      {R"({"filter":{"kind":"all"},"deviceIds":null,"mergeByHour":false,"extra":1})", {ExportFilterAll{}, {}, false}},
      {R"({"filter":{"kind":"all","date":"2024-05-01","from":7}})", {ExportFilterAll{}, {}, false}},
      {R"({"filter":{"kind":"single","date":"2024-13-45","zzz":[1]}})", {ExportFilterSingle{"2024-13-45"}, {}, false}},
      {R"({"filter":{"to":"2024-05-03","kind":"range","from":" 2024-05-01"},"deviceIds":["b","a","b"],)"
       R"("mergeByHour":true})",
       {ExportFilterRange{" 2024-05-01", "2024-05-03"}, Ids{"b", "a", "b"}, true}},
      {R"({"filter":{"kind":"all"},"deviceIds":[]})", {ExportFilterAll{}, Ids{}, false}},
      {R"([{"kind":"all"},null])", {ExportFilterAll{}, {}, false}},
      {R"([{"kind":"all"},["a"],true])", {ExportFilterAll{}, Ids{"a"}, true}},
      {R"({"filter":["single","2024-05-01"]})", {ExportFilterSingle{"2024-05-01"}, {}, false}},
      {R"({"filter":["range","a","b"]})", {ExportFilterRange{"a", "b"}, {}, false}},
      {R"({"filter":["all"]})", {ExportFilterAll{}, {}, false}},
  };
  for (const auto& c : cases) {
    auto r = read_export_devices_args(json::parse(c.args));
    // Stops at the first refused case, because the next line reads the record out of the result.
    ASSERT_TRUE(r) << c.args << ": " << r.error();
    EXPECT_TRUE(*r == c.expected) << c.args;
  }
  // The image text keeps its surrounding spaces, so it is neither trimmed nor decoded at this
  // stage.
  auto png = read_save_chart_png_args(json::parse(R"({"pngBase64":" iVBORw0K ","defaultFileName":"a.png","x":null})"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->png_base64, " iVBORw0K ") << "kept as sent";
  EXPECT_EQ(png->default_file_name, "a.png");
  // The array form takes the image text first and the file name second.
  auto arr = read_save_chart_png_args(json::parse(R"(["AAAA","b.png"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (SaveChartPngArgs{"AAAA", "b.png"}));
}

TEST(ExportArgs, Refusals) {
  // The cases also fix which error wins when there are several. Keys are handled in name order,
  // not as written: with a bad mergeByHour placed before a bad filter, the filter is reported. A
  // wrong type is reported before a missing field, so {"deviceIds":5} complains about the number
  // and not about the absent filter. Names and variants are case-sensitive: "All" is an unknown
  // variant, and "Filter" counts as an unknown key, which leaves filter missing. Unlike deviceIds,
  // mergeByHour does not accept null.
  struct Case {
    const char* record;  // "export" or "png"
    const char* args;
    const char* error;
  } cases[] = {
      // ExportFilter, object form
      {"export", R"({"filter":{"kind":"single"}})", "missing field `date`"},
      {"export", R"({"filter":{"kind":"range","to":"x"}})", "missing field `from`"},
      {"export", R"({"filter":{"kind":"range","from":"x"}})", "missing field `to`"},
      {"export", R"({"filter":{"kind":"range","to":1}})", "invalid type: integer `1`, expected a string"},
      {"export", R"({"filter":{"kind":"week"}})", "unknown variant `week`, expected one of `all`, `single`, `range`"},
      {"export", R"({"filter":{"kind":"All"}})", "unknown variant `All`, expected one of `all`, `single`, `range`"},
      {"export", R"({"filter":"all"})", "invalid type: string \"all\", expected internally tagged enum ExportFilter"},
      {"export", R"({"filter":null})", "invalid type: unit value, expected internally tagged enum ExportFilter"},
      {"export", R"({"filter":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
      {"export", R"({"filter":{"kind":null}})", "invalid type: unit value, expected variant identifier"},
      {"export", R"({"filter":{"date":"2024-05-01"}})", "missing field `kind`"},
      {"export", R"({"filter":{"kind":"single","date":5}})", "invalid type: integer `5`, expected a string"},
      {"export", R"({"filter":{"kind":"single","date":"a\"b"},"mergeByHour":"a\"b"})",
       "invalid type: string \"a\\\"b\", expected a boolean"},
      // ExportFilter, array form
      {"export", R"({"filter":[]})", "missing field `kind`"},
      {"export", R"({"filter":[5]})", "invalid type: integer `5`, expected variant identifier"},
      {"export", R"({"filter":["week"]})", "unknown variant `week`, expected one of `all`, `single`, `range`"},
      {"export", R"({"filter":["all",1]})", "invalid length 1, expected 0 elements in sequence"},
      {"export", R"({"filter":["single"]})",
       "invalid length 0, expected struct variant ExportFilter::Single with 1 element"},
      {"export", R"({"filter":["single","a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {"export", R"({"filter":["single",false]})", "invalid type: boolean `false`, expected a string"},
      {"export", R"({"filter":["range","a"]})",
       "invalid length 1, expected struct variant ExportFilter::Range with 2 elements"},
      {"export", R"({"filter":["range","a","b","c"]})", "invalid length 3, expected 2 elements in sequence"},
      // ExportDevicesArgs fields
      {"export", R"({"filter":{"kind":"all"},"mergeByHour":null})", "invalid type: unit value, expected a boolean"},
      {"export", R"({"filter":{"kind":"all"},"mergeByHour":1})", "invalid type: integer `1`, expected a boolean"},
      {"export", R"({"filter":{"kind":"all"},"deviceIds":["a",2]})", "invalid type: integer `2`, expected a string"},
      {"export", R"({"filter":{"kind":"all"},"deviceIds":{}})", "invalid type: map, expected a sequence"},
      {"export", R"({"filter":{"kind":"all"},"deviceIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"export", R"({"deviceIds":5})", "invalid type: integer `5`, expected a sequence"},
      {"export", R"({"mergeByHour":2.5,"filter":"x"})",
       "invalid type: string \"x\", expected internally tagged enum ExportFilter"},
      {"export", R"({"mergeByHour":2.5})", "invalid type: floating point `2.5`, expected a boolean"},
      {"export", R"({"mergeByHour":true})", "missing field `filter`"},
      {"export", R"({"Filter":{"kind":"all"}})", "missing field `filter`"},
      // ExportDevicesArgs, other values and the array form
      {"export", "null", "invalid type: unit value, expected struct ExportDevicesArgs"},
      {"export", "true", "invalid type: boolean `true`, expected struct ExportDevicesArgs"},
      {"export", "-3", "invalid type: integer `-3`, expected struct ExportDevicesArgs"},
      {"export", "1.5", "invalid type: floating point `1.5`, expected struct ExportDevicesArgs"},
      {"export", R"("args")", "invalid type: string \"args\", expected struct ExportDevicesArgs"},
      {"export", "[]", "invalid length 0, expected struct ExportDevicesArgs with 3 elements"},
      {"export", R"([{"kind":"all"}])", "invalid length 1, expected struct ExportDevicesArgs with 3 elements"},
      {"export", R"([{"kind":"all"},null,false,1])", "invalid length 4, expected fewer elements in array"},
      {"export", R"([{"kind":"all"},null,1,2])", "invalid type: integer `1`, expected a boolean"},
      {"export", R"(["all",null])", "invalid type: string \"all\", expected internally tagged enum ExportFilter"},
      // SaveChartPngArgs
      {"png", R"({"defaultFileName":"x.png"})", "missing field `pngBase64`"},
      {"png", "{}", "missing field `pngBase64`"},
      {"png", R"({"pngBase64":"AAAA"})", "missing field `defaultFileName`"},
      {"png", R"({"pngBase64":null,"defaultFileName":"x"})", "invalid type: unit value, expected a string"},
      {"png", R"({"pngBase64":null,"defaultFileName":1})", "invalid type: integer `1`, expected a string"},
      {"png", R"(["AAAA"])", "invalid length 1, expected struct SaveChartPngArgs with 2 elements"},
      {"png", R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {"png", R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {"png", R"("AAAA")", "invalid type: string \"AAAA\", expected struct SaveChartPngArgs"},
      {"png", "{\"pngBase64\":\"a\\nb\\u0001\",\"defaultFileName\":[]}", "invalid type: sequence, expected a string"},
      {"png", "{\"pngBase64\":\"\\u0001\\t\\\\\"}", "missing field `defaultFileName`"},
  };
  // Lengths in filter messages count the elements after the kind, so ["range","a"] has length 1
  // and ["all",1] is one too many. For the records themselves the whole array counts. Elements are
  // read before the length is judged: in the four-element case with 1 in third place, the type
  // error is reported rather than the length.
  for (const auto& c : cases) {
    json v = json::parse(c.args);
    // Generic because the two readers return different result types. An input that is accepted by
    // mistake gives a marker text, so the comparison fails with a readable message instead of
    // reading an error that is not there.
    auto text = [](const auto& r) { return r ? std::string("<accepted>") : r.error(); };
    // Any record name other than "png" goes to the export reader.
    std::string got = std::string(c.record) == "png" ? text(read_save_chart_png_args(v))
                                                     : text(read_export_devices_args(v));
    EXPECT_EQ(got, c.error) << c.args;
  }
  EXPECT_EQ(json_read::describe(json("a\nb\x01\\")), "string \"a\\nb\\u{1}\\\\\"");
}

}  // namespace
}  // namespace tallymere::db
