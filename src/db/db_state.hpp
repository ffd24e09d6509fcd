#pragma once
#include <memory>
namespace tallymere { class AppHandle; }
namespace tallymere::db {
struct DbState {}; struct DemoDbState {};
std::shared_ptr<DbState> open_live_db(const AppHandle& app);
std::shared_ptr<DemoDbState> open_demo_db(const AppHandle& app);
}
