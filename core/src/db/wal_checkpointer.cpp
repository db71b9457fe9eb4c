#include "db/wal_checkpointer.h"

#include "db/database.h"

namespace kestrova {

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(Database& main) {
    auto own = Database::open(sqlite3_db_filename(main.handle(), "main"));
    if (!own) return std::unexpected(own.error());
    // A fresh connection learns the database's journal mode, and opens its
    // log, only once it has read the database: before that a checkpoint of
    // it copies nothing.
    auto mode = (*own)->journal_mode();
    if (!mode) return std::unexpected(mode.error());
    if (*mode != "wal") return std::unexpected("journal mode " + *mode);
    return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(main.handle(), std::move(*own)));
}

WalCheckpointer::WalCheckpointer(sqlite3* main, std::unique_ptr<Database> own) : main_(main), own_(std::move(own)) {
    thread_ = std::thread([this] { run(); });
    // Replaces the library's automatic checkpoint of the main connection.
    sqlite3_wal_hook(main_, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_autocheckpoint(main_, kPages);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_cv_.notify_one();
    thread_.join();
}

std::uint64_t WalCheckpointer::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// Runs on the committing thread, with the database lock held: it only wakes the copier.
int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages < kPages) return SQLITE_OK;
    auto* me = static_cast<WalCheckpointer*>(self);
    {
        std::lock_guard lock(me->mutex_);
        me->wanted_ = true;
    }
    me->wanted_cv_.notify_one();
    return SQLITE_OK;
}

void WalCheckpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_cv_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        lock.unlock();
        // A passive copy never waits for, nor blocks, the main connection's
        // readers and writer; what it cannot copy yet waits for the next
        // commit past the threshold. A failure loses nothing: the pages stay
        // in the log, where readers find them, and the next copy takes them.
        int log = 0;
        int copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(own_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        lock.lock();
        if (rc == SQLITE_OK) ++done_;
    }
}

}  // namespace kestrova
