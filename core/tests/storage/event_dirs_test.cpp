#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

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

// The error quotes at most 200 characters of the event's name.
TEST(EventDirs, FailsWhenAll99NamesAreTaken) {
    std::string long_name;
    for (int i = 0; i < 30'000; ++i) long_name += "\u00e9";
    const std::pair<std::string, std::string> cases[] = {
        {"Pesta", "Pesta"},
        {long_name, long_name.substr(0, 400) + "\u2026"},
    };
    for (const auto& [name, quoted] : cases) {
        Store s;
        const std::string dir = clean_event_folder_name(name);
        {
            auto l = s.db.lock();
            ASSERT_TRUE((**l)->run("INSERT INTO event_dirs VALUES ('other-1', ?1, ?2)", dir, name));
            for (int i = 2; i <= 99; ++i)
                ASSERT_TRUE((**l)->run("INSERT INTO event_dirs VALUES (?1, ?2, ?3)", "other-" + std::to_string(i),
                                       dir + " (" + std::to_string(i) + ")", name));
        }
        auto r = s.ensure("new", name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Folder untuk event \"" + quoted + "\" tidak dapat dibuat");
        EXPECT_EQ(s.stored_name("new"), "<none>");
    }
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
        // The photo root is a file: the folder cannot be made, the row stays.
        Store s;
        write_text(s.root, "not a folder");
        auto r = s.ensure("e", "Pesta");
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), MatchesRegex(".*\\(os error [0-9]+\\)"));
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

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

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
