// The route table against the command list that the page is checked against too
// (src/command/commands.json): both ways, with every difference named by its command.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/routes.hpp"

namespace tallymere {
namespace {

// Compares a route table with a JSON command list and collects the differences as sentences, so
// that one run can report many of them. contract_faults first reads the list into a map by name,
// then holds each route against that map, and last looks for listed names that no route claimed.
// The native enums are turned into the words of the list, so both sides are compared as text. One
// test does this with the application's own table and list; the other plants one difference at a
// time in a small matching pair and looks for its sentence.
std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "Text";
    case ArgKind::Boolean: return "Boolean";
    case ArgKind::OptText: return "OptText";
    case ArgKind::OptTextList: return "OptTextList";
    case ArgKind::OptInteger: return "OptInteger";
    case ArgKind::Value: return "Value";
  }
  // Reached only by a value outside the cases above; "?" is not one of kKinds.
  return "?";
}

std::string run_name(RunMode mode) { return mode == RunMode::Inline ? "Inline" : "Task"; }

// Kept in step with kind_name by hand: a kind added there but not here makes contract_faults
// report its listed arguments as unknown.
const std::set<std::string> kKinds = {"Text", "Boolean", "OptText", "OptTextList", "OptInteger", "Value"};

// "key: Kind, key: Kind" in reading order.
std::string args_text(const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out;
  for (const auto& [key, kind] : args) out += (out.empty() ? "" : ", ") + key + ": " + kind;
  return "(" + out + ")";
}

// Every difference between `routes` and the listed commands, each naming its command.
std::vector<std::string> contract_faults(const std::vector<Route>& routes, const OJson& list) {
  std::vector<std::string> faults;
  // contains is asked first because operator[] on a const object needs the key to exist.
  if (!list.contains("commands") || !list["commands"].is_array()) return {"the list has no \"commands\" array"};

  // args is a vector because the reading order counts; an empty run means that the mode is not
  // compared.
  struct Listed {
    std::vector<std::pair<std::string, std::string>> args;
    std::optional<std::string> run;
  };
  std::map<std::string, Listed> listed;
  for (const auto& entry : list["commands"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      faults.push_back("an entry without a name: " + entry.dump());
      continue;
    }
    const std::string name = entry["name"];
    const auto fault = [&](const std::string& what) { faults.push_back("`" + name + "` " + what); };
    if (listed.contains(name)) fault("is listed twice");
    Listed& l = listed[name];
    // A repeated name starts afresh, so the later entry is the one held against the route and the
    // arguments of the two do not run together.
    l = {};
    // An absent caller becomes null, which is neither accepted word and is printed as null.
    const OJson caller = entry.value("caller", OJson());
    if (caller != "page" && caller != "automation") fault("names no caller (page or automation): " + caller.dump());
    if (entry.contains("run")) {
      // An unknown mode leaves run empty, so this one mistake does not also give a mismatch with
      // the route.
      if (entry["run"] != "Inline" && entry["run"] != "Task") fault("has an unknown run mode " + entry["run"].dump());
      else l.run = entry["run"].get<std::string>();
    }
    if (!entry.contains("args") || !entry["args"].is_object()) {
      fault("has no \"args\" object");
      // The name is already in the map, so its route is not called unlisted as well; a route with
      // arguments still gets a second fault, against "()".
      continue;
    }
    for (const auto& [key, kind] : entry["args"].items()) {
      if (!kind.is_string() || !kKinds.contains(kind.get<std::string>())) {
        fault("argument `" + key + "` has an unknown kind " + kind.dump());
      }
      l.args.emplace_back(key, kind.is_string() ? kind.get<std::string>() : kind.dump());
    }
  }

  std::set<std::string> routed;
  for (const Route& route : routes) {
    const std::string name(route.name);
    const auto fault = [&](const std::string& what) { faults.push_back("`" + name + "` " + what); };
    if (!routed.insert(name).second) fault("is routed twice");
    auto it = listed.find(name);
    if (it == listed.end()) {
      fault("is routed natively but not listed in commands.json");
      continue;
    }
    std::vector<std::pair<std::string, std::string>> args;
    for (const ArgSpec& a : route.args) args.emplace_back(std::string(a.key), kind_name(a.kind));
    // Order counts: (id, after) against (after, id) is a fault although the pairs are the same.
    if (args != it->second.args) {
      fault("reads the arguments " + args_text(args) + " natively but is listed with " + args_text(it->second.args));
    }
    if (it->second.run && *it->second.run != run_name(route.mode)) {
      fault("runs " + run_name(route.mode) + " natively but is listed as " + *it->second.run);
    }
  }
  // The loop above starts from the routes and so cannot see a command that has none.
  for (const auto& [name, _] : listed) {
    if (!routed.contains(name)) faults.push_back("`" + name + "` is listed in commands.json but has no route");
  }
  return faults;
}

TEST(RouteContract, TheRouteTableMatchesTheCommandList) {
  std::ifstream in(TALLYMERE_COMMAND_LIST);
  ASSERT_TRUE(in) << "cannot read " << TALLYMERE_COMMAND_LIST;
  const OJson list = OJson::parse(in);
  // Empty states are enough, as no route's body is called here.
  AppStates states;
  const auto routes = route_table(states);
  for (const std::string& fault : contract_faults(routes, list)) ADD_FAILURE() << fault;
}

// A planted difference of each sort is found and named by its command.
TEST(RouteContract, EveryDifferenceNamesItsCommand) {
  const auto body = [](Call&) -> std::optional<CommandResult> { return OJson(nullptr); };
  const std::vector<Route> routes = {
      {"get_thing", "x", RunMode::Inline, {}, body},
      {"set_thing", "x", RunMode::Task, {{"id", ArgKind::Text}, {"after", ArgKind::OptInteger}}, body},
  };
  const OJson good = OJson::parse(R"({"commands": [
    {"name": "get_thing", "caller": "automation", "run": "Inline", "args": {}},
    {"name": "set_thing", "caller": "page", "args": {"id": "Text", "after": "OptInteger"}}
  ]})");
  // The pair has to match before planting, or a fault already there could pass for the planted
  // one.
  ASSERT_EQ(contract_faults(routes, good), std::vector<std::string>{});

  struct Case {
    const char* what;
    std::function<void(OJson&, std::vector<Route>&)> plant;
    std::string fault;
  } cases[] = {
      {"a route added natively only",
       [&](OJson&, std::vector<Route>& r) {
         r.push_back({"new_thing", "x", RunMode::Inline, {}, body});
       },
       "`new_thing` is routed natively but not listed in commands.json"},
      {"a listed command without a route",
       [](OJson& l, std::vector<Route>&) {
         l["commands"].push_back({{"name", "old_thing"}, {"caller", "page"}, {"args", OJson::object()}});
       },
       "`old_thing` is listed in commands.json but has no route"},
      {"an argument kind changed", [](OJson& l, std::vector<Route>&) { l["commands"][1]["args"]["after"] = "Text"; },
       "`set_thing` reads the arguments (id: Text, after: OptInteger) natively but is listed with "
       "(id: Text, after: Text)"},
      {"an argument missing", [](OJson& l, std::vector<Route>&) { l["commands"][1]["args"].erase("after"); },
       "`set_thing` reads the arguments (id: Text, after: OptInteger) natively but is listed with (id: Text)"},
      {"the reading order swapped",
       [](OJson& l, std::vector<Route>&) {
         // Parsed anew because assigning to keys that exist would keep their old order.
         l["commands"][1]["args"] = OJson::parse(R"({"after": "OptInteger", "id": "Text"})");
       },
       "`set_thing` reads the arguments (id: Text, after: OptInteger) natively but is listed with "
       "(after: OptInteger, id: Text)"},
      {"the run mode changed", [](OJson& l, std::vector<Route>&) { l["commands"][0]["run"] = "Task"; },
       "`get_thing` runs Inline natively but is listed as Task"},
      {"an unknown kind", [](OJson& l, std::vector<Route>&) { l["commands"][0]["args"]["n"] = "Integer"; },
       "`get_thing` argument `n` has an unknown kind \"Integer\""},
      {"no caller", [](OJson& l, std::vector<Route>&) { l["commands"][1].erase("caller"); },
       "`set_thing` names no caller (page or automation): null"},
      {"a command listed twice", [](OJson& l, std::vector<Route>&) { l["commands"].push_back(l["commands"][0]); },
       "`get_thing` is listed twice"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that planted differences do not add up.
    OJson list = good;
    auto planted = routes;
    c.plant(list, planted);
    const auto faults = contract_faults(planted, list);
    // Searched for rather than compared whole, since one change can give two faults: the unknown
    // kind of `n` also makes get_thing's arguments differ, () against (n: Integer).
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end())
        << c.what << ": expected \"" << c.fault << "\" among\n"
        << ::testing::PrintToString(faults);
  }
}

}  // namespace
}  // namespace tallymere
