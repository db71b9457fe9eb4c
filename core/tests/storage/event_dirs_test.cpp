#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/files.h"
#include "db/schema.h"
#include "storage/event_dirs.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;
using ::testing::MatchesRegex;

TEST(EventFolderName, Cleaning) {
    struct Case {
        std::string name, want;
    };
    const std::string seventy(70, 'x');
    const Case cases[] = {
        {"  A/B: C?  ", "A-B- C-"},
        {"a<b>c|d*e\"f\\g", "a-b-c-d-e-f-g"},
        {"Pesta\tUlang\nTahun\x7f", "PestaUlangTahun"},  // C0 controls and DEL dropped
        {"Gala\u202Egpj.exe\u2066x\u2069\u202A\u202C\u0090", "Galagpj.exex"},  // bidi controls and C1 dropped
        {"...", "Tanpa Event"},
        {"..", "Tanpa Event"},
        {"#@! -", "Tanpa Event"},
        {"", "Tanpa Event"},
        {"\u3000\u00a0Wisuda\u2003\u0085", "Wisuda"},  // Unicode white space trimmed at both ends
        {"Wisuda . . .", "Wisuda"},
        {"Wisuda .\u3000.", "Wisuda"},
        {"..rahasia", "..rahasia"},  // leading dots are a plain name, not a parent folder
        {"Résumé 2025 – 東京", "Résumé 2025 – 東京"},
        {"½", "½"},  // numeric counts as alphanumeric
        {seventy, std::string(60, 'x')},
        {std::string(58, 'y') + " ." + "zzzz", std::string(58, 'y')},  // cut leaves " ." at the end
        {std::string(59, 'e') + "é" + "tail", std::string(59, 'e') + "é"},  // 60 characters, not bytes
        {"nul.photos", "_nul.photos"},
        {"con.txt", "_con.txt"},
        {"Aux", "_Aux"},
        {"com1", "_com1"},
        {"LPT9.a.b", "_LPT9.a.b"},
        {"LPT10", "LPT10"},
        {"COM10", "COM10"},
        {"Console", "Console"},
        {"COM0", "COM0"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_event_folder_name(c.name), c.want) << "[" << c.name << "]";
}

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Store {
    TempDir tmp;
    Guarded<std::unique_ptr<Database>> db{"database lock poisoned"};
    std::filesystem::path root = tmp / "Kestrova";

    Store() {
        auto d = Database::open(tmp / "t.sqlite3");
        EXPECT_TRUE(d);
        EXPECT_TRUE(run_main_schema(**d));
        **db.lock() = std::move(*d);
    }

    std::expected<std::filesystem::path, std::string> ensure(std::optional<std::string> id,
                                                             std::optional<std::string> name) {
        return ensure_event_dir(db, root, id, name);
    }

    std::string stored_name(const std::string& key) {
        auto l = db.lock();
        auto st = (**l)->prepare("SELECT event_name FROM event_dirs WHERE event_key=?1");
        st->bind(1, key);
        auto row = st->step();
        return row && *row ? st->text(0) : "<none>";
    }
};

}  // namespace

TEST(EventDirs, FolderPerKeyNumberedWhenTakenAndFixedForGood) {
    Store s;
    auto symbols = s.ensure("e-sym", "???");
    ASSERT_TRUE(symbols) << symbols.error();
    EXPECT_EQ(*symbols, s.root / "Tanpa Event");
    EXPECT_EQ(s.stored_name("e-sym"), "???");

    auto none = s.ensure(std::nullopt, std::nullopt);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, s.root / "Tanpa Event (2)");
    EXPECT_EQ(s.stored_name(""), "Tanpa Event");
    auto empty_id = s.ensure("", "Apa saja");  // an eventId of "" shares the no-event folder
    ASSERT_TRUE(empty_id);
    EXPECT_EQ(*empty_id, *none);

    auto first = s.ensure("w1", "Wisuda");
    auto second = s.ensure("w2", "Wisuda");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, s.root / "Wisuda");
    EXPECT_EQ(*second, s.root / "Wisuda (2)");
    EXPECT_TRUE(std::filesystem::is_directory(*second));

    auto renamed = s.ensure("w1", "Wisuda 2025");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, s.root / "Wisuda");

    // A folder removed on disk is made again by the next call.
    std::filesystem::remove_all(*first);
    ASSERT_TRUE(s.ensure("w1", "Wisuda"));
    EXPECT_TRUE(std::filesystem::is_directory(*first));
}

namespace {

// Statements run on the connection, their virtual-machine steps and the
// rows they read by walking a whole table instead of an index.
struct StatementCount {
    int statements = 0;
    std::int64_t vm_steps = 0;
    std::int64_t full_scan_steps = 0;
};

void count_statements(Database& db, StatementCount* count) {
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* p, void*) {
            auto* c = static_cast<StatementCount*>(ctx);
            auto* st = static_cast<sqlite3_stmt*>(p);
            ++c->statements;
            c->vm_steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
            c->full_scan_steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
            return 0;
        },
        count);
}

}  // namespace

// A new event takes the smallest free number of its cleaned name; only the
// exact form "<name> (<n>)" with n >= 2 holds a number, and nothing in a
// name is read as a pattern.
TEST(EventDirs, NewEventTakesTheFirstFreeNumberOfItsName) {
    std::string long_name;
    for (int i = 0; i < 30'000; ++i) long_name += "\u00e9";
    const std::string long_dir = clean_event_folder_name(long_name);
    auto numbered = [](const std::string& base, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(i == 1 ? base : base + " (" + std::to_string(i) + ")");
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::string> taken;
        std::string name, want;
    };
    const Case cases[] = {
        {"free", {"Pesta (2)"}, "Pesta", "Pesta"},
        {"all of 1 to 99 taken", numbered("Pesta", 1, 99), "Pesta", "Pesta (100)"},
        {"long name, 1 to 99 taken", numbered(long_dir, 1, 99), long_name, long_dir + " (100)"},
        {"gap", {"Pesta", "Pesta (2)", "Pesta (4)"}, "Pesta", "Pesta (3)"},
        {"not numbers of Pesta",
         {"Pesta", "Pesta (02)", "Pesta (2) (2)", "Pesta (x)", "Pesta (2", "Pesta  (2)", "pesta (2)", "Pesta (+2)",
          "Pesta (2)x", "Pesta (99999999999999999999)"},
         "Pesta",
         "Pesta (2)"},
        {"name ending in a number", {"Pesta (3)", "Pesta (3) (2)", "Pesta", "Pesta (2)"}, "Pesta (3)", "Pesta (3) (3)"},
        {"wildcards are plain", {"A_%", "AB% (2)", "A_%x (2)", "A_% (3)"}, "A_%", "A_% (2)"},
        {"characters, not bytes", {"Résumé 東京", "Résumé 東京 (2)"}, "Résumé 東京", "Résumé 東京 (3)"},
        {"no letter or digit", numbered("Tanpa Event", 1, 120), "!!!", "Tanpa Event (121)"},
        {"largest number taken", {"Pesta", "Pesta (9223372036854775807)"}, "Pesta", "Pesta (2)"},
    };
    for (const auto& c : cases) {
        Store s;
        {
            auto l = s.db.lock();
            int i = 0;
            for (const auto& dir : c.taken)
                ASSERT_TRUE((**l)->run("INSERT INTO event_dirs VALUES (?1, ?2, 'x')", "other-" + std::to_string(++i), dir));
        }
        auto r = s.ensure("new", c.name);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->filename().string(), c.want) << c.what;
        EXPECT_TRUE(std::filesystem::is_directory(*r)) << c.what;
        EXPECT_EQ(s.stored_name("new"), c.name) << c.what;
    }
}

// 150 events of one name and 150 without a name each get a folder of their
// own; each new event costs the same three statements, none of which walks
// the whole table, so folders of other names cost nothing.
TEST(EventDirs, HundredsOfEventsOfOneNameEachGetAFolderInThreeStatements) {
    StatementCount count;  // outlives the connection that reports into it
    Store s;
    count_statements(***s.db.lock(), &count);
    std::set<std::filesystem::path> folders;
    for (int i = 1; i <= 150; ++i) {
        const std::string n = std::to_string(i);
        for (auto [id, name, base] : {std::tuple{"w" + n, std::optional<std::string>("Wedding"), "Wedding"},
                                      std::tuple{"t" + n, std::optional<std::string>(), "Tanpa Event"}}) {
            count = {};
            auto r = s.ensure(id, name);
            ASSERT_TRUE(r) << id << ": " << r.error();
            EXPECT_EQ(*r, s.root / (i == 1 ? std::string(base) : fmt::format("{} ({})", base, i)));
            EXPECT_EQ(count.statements, 3) << id;
            EXPECT_EQ(count.full_scan_steps, 0) << id;
            folders.insert(*r);
        }
    }
    EXPECT_EQ(folders.size(), 300u);
    EXPECT_EQ(names_in(s.root).size(), 300u);

    // Folders made before keep their names; 1,000 more folders of names
    // beside "Wedding" in the index add nothing to the next one's work.
    count = {};
    ASSERT_EQ(*s.ensure("w7", "Wedding"), s.root / "Wedding (7)");
    EXPECT_EQ(count.statements, 1);
    count = {};
    ASSERT_EQ(*s.ensure("w151", "Wedding"), s.root / "Wedding (151)");
    const auto steps_before = count.vm_steps;
    {
        auto l = s.db.lock();
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE((**l)->run("INSERT INTO event_dirs VALUES (?1, ?2, 'x'), (?3, ?4, 'x')", fmt::format("o{}", i),
                                   fmt::format("Wedding Sari ({})", i), fmt::format("p{}", i),
                                   fmt::format("Wedding{} ({})", i, i)));
    }
    count = {};
    ASSERT_EQ(*s.ensure("w152", "Wedding"), s.root / "Wedding (152)");
    EXPECT_EQ(count.full_scan_steps, 0);
    EXPECT_LE(count.vm_steps, steps_before + steps_before / 10);
    sqlite3_trace_v2((**s.db.lock())->handle(), 0, nullptr, nullptr);
}

TEST(EventDirs, Failures) {
    {
        Store s;
        s.db.poison();
        auto r = s.ensure("e", "Pesta");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "database lock poisoned");
        EXPECT_EQ(db_lock_poisoned(), "database lock poisoned");
    }
    {
        // The photo root is a file: the folder cannot be made, the answer is the
        // system's text, and the row stays for the next try.
        Store s;
        write_text(s.root, "not a folder");
        auto r = s.ensure("e", "Pesta");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not a directory (os error 20)");
        EXPECT_EQ(s.stored_name("e"), "Pesta");
    }
    {
        // A stored name that is not one plain folder never leaves the photo root.
        Store s;
        ASSERT_TRUE((**s.db.lock())->run("INSERT INTO event_dirs VALUES ('bad', '../escape', 'x')"));
        EXPECT_FALSE(s.ensure("bad", "x"));
        EXPECT_FALSE(std::filesystem::exists(s.tmp / "escape"));
    }
}

TEST(PhotoFileName, LocalStampTagAndExtension) {
    setenv("TZ", "Asia/Jakarta", 1);
    tzset();
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    const std::int64_t ms = static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + 999;
    const auto a = photo_file_name(ms, "png");
    const auto b = photo_file_name(ms, "png");
    EXPECT_THAT(a, MatchesRegex("20250301-143005-[0-9a-f]{8}\\.png"));
    EXPECT_NE(a, b);

    EXPECT_THAT(photo_file_name(-1, "jpg"), MatchesRegex("19700101-065959-[0-9a-f]{8}\\.jpg"));
    EXPECT_THAT(photo_file_name(INT64_MAX, "jpg"), MatchesRegex("9223372036854775807-[0-9a-f]{8}\\.jpg"));
    EXPECT_THAT(photo_file_name(INT64_MIN, "webp"), MatchesRegex("-9223372036854775808-[0-9a-f]{8}\\.webp"));
    unsetenv("TZ");
    tzset();
}

TEST(MoveFile, RenamesCreatingMissingFolders) {
    TempDir tmp;
    write_text(tmp / "in.jpg", "photo");
    auto to = tmp / "a" / "b" / "out.jpg";
    ASSERT_TRUE(move_file(tmp / "in.jpg", to));
    EXPECT_EQ(*read_file(to), "photo");
    EXPECT_FALSE(std::filesystem::exists(tmp / "in.jpg"));
}

TEST(MoveFile, CopiesAcrossVolumesWithoutLeavingTemporaryFiles) {
    TempDir here;
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
    std::string tmpl = "/dev/shm/kestrova-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    std::filesystem::path there = tmpl;
    struct stat a {}, b {};
    ::stat(here.path().c_str(), &a);
    ::stat(there.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        std::filesystem::remove_all(there);
        GTEST_SKIP() << "temporary folders share a volume";
    }
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    write_text(there / "in.jpg", big);
    auto to = here / "event" / "out.jpg";
    auto r = move_file(there / "in.jpg", to);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(*read_file(to), big);
    EXPECT_FALSE(std::filesystem::exists(there / "in.jpg"));
    EXPECT_EQ(names_in(here / "event"), std::vector<std::string>{"out.jpg"});
    std::filesystem::remove_all(there);
}

TEST(MoveFile, Failures) {
    TempDir tmp;
    // Source missing: both the rename and the copy fail.
    auto r = move_file(tmp / "gone.jpg", tmp / "out.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "No such file or directory (os error 2); menyalin juga gagal: No such file or directory (os error 2)");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});

    // The target's parent cannot be made: nothing moves.
    write_text(tmp / "in.jpg", "photo");
    write_text(tmp / "file", "x");
    auto p = move_file(tmp / "in.jpg", tmp / "file" / "sub" / "out.jpg");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error(), MatchesRegex(".*\\(os error [0-9]+\\)"));
    EXPECT_EQ(*read_file(tmp / "in.jpg"), "photo");
}

namespace {

enum class Occupant { file, link_to_folder, dangling_link, fifo, folder };

void occupy(const std::filesystem::path& at, Occupant what, const std::filesystem::path& elsewhere) {
    namespace fs = std::filesystem;
    fs::create_directories(at.parent_path());
    switch (what) {
        case Occupant::file: write_text(at, "not a folder"); break;
        case Occupant::link_to_folder:
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, at);
            break;
        case Occupant::dangling_link: fs::create_symlink(elsewhere / "missing", at); break;
        case Occupant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
        case Occupant::folder:
            fs::create_directories(at);
            write_text(at / "mine.txt", "the user's");
            break;
    }
}

}  // namespace

// Anything but a real folder at the name a new event's folder would take
// (a file, a link, a pipe) leaves the name to its owner: the event takes the
// next free name, as when another event holds it. A folder the user made is
// taken over as it is.
TEST(EventDirs, ANameTakenOnDiskByAnythingButAFolderIsPassedOver) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        Occupant occupant;
        std::string want;
    };
    const Case cases[] = {
        {"plain file", Occupant::file, "Pesta (2)"},
        {"link to a folder elsewhere", Occupant::link_to_folder, "Pesta (2)"},
        {"dangling link", Occupant::dangling_link, "Pesta (2)"},
        {"named pipe", Occupant::fifo, "Pesta (2)"},
        {"folder made by the user", Occupant::folder, "Pesta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        occupy(s.root / "Pesta", c.occupant, s.tmp / "elsewhere");
        auto r = s.ensure("e", "Pesta");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, s.root / c.want);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(*r)));
        EXPECT_EQ(s.stored_name("e"), "Pesta");
        // Asked again, the event keeps its folder; what was there is untouched.
        EXPECT_EQ(s.ensure("e", "Pesta").value_or(""), *r);
        EXPECT_TRUE(fs::exists(fs::symlink_status(s.root / "Pesta")));
        if (c.occupant == Occupant::link_to_folder) {
            EXPECT_TRUE(names_in(s.tmp / "elsewhere").empty());
        }
        if (c.occupant == Occupant::folder) {
            EXPECT_EQ(names_in(s.root / "Pesta"), std::vector<std::string>{"mine.txt"});
        }
    }

    // Names taken on disk and in the table together: the first name free of both.
    Store s;
    occupy(s.root / "Pesta", Occupant::file, {});
    occupy(s.root / "Pesta (2)", Occupant::file, {});
    ASSERT_TRUE(s.ensure("other", "Pesta"));  // takes "Pesta (3)"
    occupy(s.root / "Pesta (4)", Occupant::dangling_link, s.tmp.path());
    EXPECT_EQ(s.ensure("other", "Pesta").value_or(""), s.root / "Pesta (3)");
    EXPECT_EQ(s.ensure("e", "Pesta").value_or(""), s.root / "Pesta (5)");
}

// An event whose folder was replaced by something else (or whose row names a
// folder that could never be made) moves on to the next free name instead of
// failing every photo for good.
TEST(EventDirs, AnEventWhoseFolderIsNoLongerAFolderMovesToAFreeName) {
    namespace fs = std::filesystem;
    Store s;
    auto first = s.ensure("e", "Pesta");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(*first, s.root / "Pesta");
    fs::remove(*first);
    occupy(*first, Occupant::file, {});

    auto moved = s.ensure("e", "Pesta 2025");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, s.root / "Pesta (2)");  // named as the event was first, not as it is now
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*moved)));
    EXPECT_EQ(s.stored_name("e"), "Pesta");
    EXPECT_EQ(s.ensure("e", "Pesta").value_or(""), *moved);
    EXPECT_TRUE(fs::is_regular_file(*first));

    // The freed name goes to no one while the file sits there.
    EXPECT_EQ(s.ensure("f", "Pesta").value_or(""), s.root / "Pesta (3)");
}
