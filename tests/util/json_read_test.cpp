/*
 * Checks the words describe gives for JSON values: booleans, numbers and strings are shown with
 * their value, while null, arrays and objects get a kind name alone.
 */
#include "util/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallymere::json_read {
namespace {

using Json = nlohmann::json;

TEST(JsonRead, DescribesValuesInTheReadersWords) {
  struct Case {
    Json v;
    std::string words;
  } cases[] = {
      {nullptr, "unit value"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {"all", "string \"all\""},
      {"a\"b\\", "string \"a\\\"b\\\\\""},
      {Json::array({1}), "sequence"},
      {Json::object({{"a", 1}}), "map"},
  };
  // A whole number held as floating point keeps its ".0", so 2.0 and 2 read differently.
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.words) << c.v.dump();
}

}  // namespace
}  // namespace tallymere::json_read
