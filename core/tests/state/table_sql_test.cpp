// Each table's SQL is written in one source file, its store: a change of a
// table's columns or rules is made there, and nowhere else reads or writes
// the table behind its back. The schema and its migrations (db/schema.cpp)
// name every table. The tables checked are the ones a fresh database gets
// from the schema, so a new table is checked from the day it is made.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "db/database.h"
#include "db/schema.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The source files under core/src whose text names `table` in SQL (after
// FROM, INTO, UPDATE, JOIN or TABLE), relative to core/src.
std::set<std::string> files_with_sql_of(const std::string& table) {
    const fs::path src = fs::path(KESTROVA_SOURCE_DIR) / "core" / "src";
    const std::regex sql("\\b(FROM|INTO|UPDATE|JOIN|TABLE)\\s+" + table + "\\b");
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (std::regex_search(text.str(), sql)) out.insert(fs::relative(entry.path(), src).string());
    }
    return out;
}

// The tables of a database made afresh by the schema (main and report parts).
std::set<std::string> tables_the_schema_makes() {
    kestrova::testing::TempDir tmp;
    std::set<std::string> out;
    auto db = kestrova::Database::open(tmp / "fresh.sqlite3");
    if (!db) {
        ADD_FAILURE() << db.error();
        return out;
    }
    auto& d = **db;
    if (auto r = kestrova::run_main_schema(d); !r) ADD_FAILURE() << r.error();
    if (auto r = kestrova::run_report_schema(d); !r) ADD_FAILURE() << r.error();
    auto st = d.prepare("SELECT name FROM sqlite_schema WHERE type='table' AND substr(name, 1, 7) <> 'sqlite_'");
    if (!st) {
        ADD_FAILURE() << st.error();
        return out;
    }
    for (;;) {
        auto row = st->step();
        if (!row) {
            ADD_FAILURE() << row.error();
            break;
        }
        if (!*row) break;
        out.insert(st->text(0));
    }
    return out;
}

}  // namespace

TEST(TableSql, EachTableIsWrittenInItsStoreAlone) {
    const std::map<std::string, std::set<std::string>> stores = {
        {"devices", {"state/device_store.cpp"}},
        {"jobs", {"state/job_store.cpp"}},
        {"meta", {"state/meta_store.cpp"}},
        {"roles", {"state/role_store.cpp"}},
        {"event_dirs", {"storage/event_dirs.cpp"}},
        {"event_share", {"photos/event_share_store.cpp"}},
        {"event_live", {"live/live_store.cpp"}},
        {"report_sessions", {"reports/report_store.cpp"}},
        {"report_entries", {"reports/report_store.cpp"}},
    };
    const std::set<std::string> tables = tables_the_schema_makes();
    ASSERT_FALSE(tables.empty());
    for (const auto& table : tables) {
        SCOPED_TRACE(table);
        auto store = stores.find(table);
        if (store == stores.end()) {
            ADD_FAILURE() << "the schema makes table `" << table
                          << "` but no store is named for it here: add its store file to `stores`";
            continue;
        }
        std::set<std::string> found = files_with_sql_of(table);
        found.erase("db/schema.cpp");
        EXPECT_EQ(found, store->second) << "table `" << table << "` has SQL outside its store";
    }
    for (const auto& [table, store] : stores)
        EXPECT_TRUE(tables.contains(table)) << "a store is named for `" << table << "`, which the schema no longer makes";
}
