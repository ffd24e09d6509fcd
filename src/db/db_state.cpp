#include "db/db_state.hpp"
namespace tallymere::db {
std::shared_ptr<DbState> open_live_db(const AppHandle&) { return std::make_shared<DbState>(); }
std::shared_ptr<DemoDbState> open_demo_db(const AppHandle&) { return std::make_shared<DemoDbState>(); }
}
