#pragma once
// Copies the write-ahead log back into the database on a thread of its own,
// with a connection of its own, so that no commit waits for it: without it
// the commit that takes the log past its threshold does the copy itself,
// which for a large transaction (a report import) is a good part of its time.
// Durability is unchanged: a commit is still synced to the log before it
// returns; the copy only moves committed pages to their place.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrova {

class Database;

class WalCheckpointer {
public:
    // The main connection's log is copied once it holds this many pages, as
    // the library's own automatic checkpoint does.
    static constexpr int kPages = 1000;

    // Opens a second connection to the main connection's database and takes
    // over its checkpoints (its commit hook). The main connection must be in
    // WAL mode and outlive this object.
    static std::expected<std::unique_ptr<WalCheckpointer>, std::string> start(Database& main);
    // Gives the checkpoints back to the main connection's automatic ones,
    // finishes a copy under way and closes the second connection.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Copies finished so far.
    std::uint64_t done() const;

private:
    WalCheckpointer(sqlite3* main, std::unique_ptr<Database> own);
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void run();

    sqlite3* main_;
    std::unique_ptr<Database> own_;
    mutable std::mutex mutex_;
    std::condition_variable wanted_cv_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::uint64_t done_ = 0;
    std::thread thread_;
};

}  // namespace kestrova
