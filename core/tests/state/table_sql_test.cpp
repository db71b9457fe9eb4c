// Each table's SQL is written in one source file, its store: a change of a
// table's columns or rules is made there, and nowhere else reads or writes
// the table behind its back. The schema and its migrations (db/schema.cpp)
// name every table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace

TEST(TableSql, EachTableIsWrittenInItsStoreAlone) {
    const struct {
        const char* table;
        const char* store;
    } homes[] = {
        {"devices", "state/device_store.cpp"},
        {"jobs", "state/job_store.cpp"},
        {"meta", "state/meta_store.cpp"},
        {"roles", "state/role_store.cpp"},
        {"event_share", "photos/event_share_store.cpp"},
        {"event_live", "live/live_store.cpp"},
        {"report_sessions", "reports/report_store.cpp"},
        {"report_entries", "reports/report_store.cpp"},
    };
    for (const auto& home : homes) {
        SCOPED_TRACE(home.table);
        std::set<std::string> found = files_with_sql_of(home.table);
        found.erase("db/schema.cpp");
        EXPECT_EQ(found, std::set<std::string>{home.store});
    }
}
