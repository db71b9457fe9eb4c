#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/database.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

std::unique_ptr<Database> open_db(const std::filesystem::path& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

std::int64_t one(Database& db, const char* sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->int64(0);
}

// Watching the log must not copy it (a checkpoint would): its file's size
// shows whether a commit started it again from the beginning, which it does
// only once everything in it was copied back.
std::uintmax_t log_size(const std::filesystem::path& db) {
    std::error_code ec;
    auto size = std::filesystem::file_size(db.string() + "-wal", ec);
    return ec ? 0 : size;
}

// Writes about `pages` pages of the log in one transaction.
void write_pages(Database& db, int pages) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto st = db.prepare("INSERT INTO t(v) VALUES(randomblob(3900))");
    ASSERT_TRUE(st);
    for (int i = 0; i < pages; ++i) {
        st->reset();
        ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(tx->commit());
}

}  // namespace

TEST(WalCheckpointer, ALargeCommitIsCopiedBackByTheThreadAndTheDataStays) {
    TempDir tmp;
    const auto path = tmp / "t.sqlite3";
    {
        auto db = open_db(path);
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v BLOB)"));
        ASSERT_TRUE(db->checkpoint_in_background());

        // Below the threshold nothing is copied; past it the thread copies the whole log.
        write_pages(*db, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(db->background_checkpoints(), 0u);
        write_pages(*db, 1200);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (db->background_checkpoints() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(db->background_checkpoints(), 1u);
        const auto grown = log_size(path);
        EXPECT_GT(grown, 1000u * 4096u);

        // The next commit starts the log again instead of growing it, as
        // everything in it was copied back.
        write_pages(*db, 10);
        EXPECT_EQ(log_size(path), grown);
        EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM t"), 1310);
    }
    // A busy log left at shutdown is still there at the next opening.
    {
        auto db = open_db(path);
        ASSERT_TRUE(db->checkpoint_in_background());
        write_pages(*db, 1500);
    }
    auto db = open_db(path);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM t"), 2810);
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step());
    EXPECT_EQ(check->text(0), "ok");
}

TEST(WalCheckpointer, ADatabaseOutsideWalModeKeepsItsOwnJournal) {
    TempDir tmp;
    const auto path = tmp / "t.sqlite3";
    auto db = open_db(path);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v BLOB)"));
    ASSERT_TRUE(db->checkpoint_in_background());
    write_pages(*db, 1200);
    EXPECT_EQ(db->background_checkpoints(), 0u);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM t"), 1200);
}

// At exit the whole log goes into the file, unless another connection's
// reader still needs the old pages: then the stop waits only briefly, says
// so, and the log keeps the rows the file does not hold yet.
TEST(WalCheckpointer, AtExitTheFileAloneHoldsEverythingOrTheLogKeepsTheRest) {
    for (bool reader_open : {false, true}) {
        SCOPED_TRACE(reader_open ? "an old reader keeps the log busy" : "no other reader");
        TempDir tmp;
        const auto path = tmp / "t.sqlite3";
        auto db = open_db(path);
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v BLOB)"));
        ASSERT_TRUE(db->checkpoint_in_background());
        write_pages(*db, 10);
        auto reader = open_db(path);
        if (reader_open) {
            ASSERT_TRUE(reader->exec("BEGIN"));
            EXPECT_EQ(one(*reader, "SELECT COUNT(*) FROM t"), 10);
        }
        write_pages(*db, 20);

        const auto started = std::chrono::steady_clock::now();
        auto r = db->checkpoint_at_exit(std::chrono::milliseconds(200));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(r.has_value(), !reader_open);
        if (!reader_open) {
            EXPECT_EQ(log_size(path), 0u) << "the log is emptied";
            std::filesystem::copy_file(path, tmp / "alone.sqlite3");
            EXPECT_EQ(one(*open_db(tmp / "alone.sqlite3"), "SELECT COUNT(*) FROM t"), 30);
        }
        reader.reset();
        db.reset();
        EXPECT_EQ(one(*open_db(path), "SELECT COUNT(*) FROM t"), 30) << "nothing lost";
    }
}
