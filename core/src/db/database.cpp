/*
 * Implements the SQLite connection wrapper. prepare lends statements out of a most-recently-used
 * cache of prepared handles. The Statement destructor returns each one, reset and unbound, through
 * give_back, which finalizes the oldest beyond 16. Every failure is answered as the library's
 * error text in std::expected. WAL checkpoints can be handed to a WalCheckpointer, which is
 * stopped before the exit checkpoint and before the cache is finalized and the handle closed.
 * Transaction pairs BEGIN with a ROLLBACK in its destructor unless commit succeeded.
 */
#include "db/database.h"

#include "db/wal_checkpointer.h"

namespace kestrova {

Statement::~Statement() {
    // A moved-from handle has a null stmt_ and gives nothing back, so each borrowed handle returns
    // to the cache once.
    if (stmt_) db_->give_back(std::move(sql_), stmt_);
}

Statement& Statement::bind(int index, std::nullptr_t) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}
Statement& Statement::bind(int index, std::int64_t v) {
    sqlite3_bind_int64(stmt_, index, v);
    return *this;
}
Statement& Statement::bind(int index, double v) {
    sqlite3_bind_double(stmt_, index, v);
    return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes the library copy the text, so the view may end right after binding;
    // bind_static below skips that copy.
    sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Statement& Statement::bind_static(int index, std::string_view v) {
    sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

std::expected<bool, std::string> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as busy or a constraint failure, becomes the connection's current error
    // message.
    return std::unexpected(db_->last_error());
}

std::expected<void, std::string> Statement::run() {
    // Steps until done, dropping rows; the first step failure ends the loop with that text.
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// sqlite3_reset leaves bindings in place; they are cleared only in give_back.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
    // A NULL column gives a null pointer and so an empty string, which means NULL and an empty
    // text read the same here. The byte count keeps any embedded zero bytes.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::string Statement::blob(int col) const {
    // A zero-length blob also comes back as a null pointer, so it and NULL both give an empty
    // string.
    auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::expected<std::unique_ptr<Database>, std::string> Database::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // On failure the library may still hand out a handle that holds the message. It is closed
        // either way, and closing a null handle does nothing.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return std::unexpected(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::unique_ptr<Database>(new Database(db));
}

Database::Database(sqlite3* db) : db_(db) {}

Database::~Database() {
    // The checkpointer is stopped first, while the connection it was started from is still open.
    checkpointer_.reset();
    // Only cached statements are finalized here, so every borrowed Statement must have gone away
    // before the Database does.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
}

std::expected<void, std::string> Database::checkpoint_in_background() {
    // A running checkpointer answers success without a second one being started.
    if (checkpointer_) return {};
    auto mode = journal_mode();
    if (!mode) return std::unexpected(mode.error());
    // Any journal mode other than wal starts nothing and still succeeds. This includes the empty
    // answer given when no row came back.
    if (*mode != "wal") return {};
    auto started = WalCheckpointer::start(*this);
    if (!started) return std::unexpected(started.error());
    checkpointer_ = std::move(*started);
    return {};
}

std::expected<std::string, std::string> Database::journal_mode() {
    auto st = prepare("PRAGMA journal_mode");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row ? st->text(0) : std::string();
}

std::uint64_t Database::background_checkpoints() const { return checkpointer_ ? checkpointer_->done() : 0; }

std::expected<void, std::string> Database::checkpoint_at_exit(std::chrono::milliseconds wait) {
    // The background copier is stopped first, so only this call checkpoints from here on.
    checkpointer_.reset();
    // The busy timeout is set to wait for this one call and restored to 5000 ms afterwards,
    // success or not. For example, a wait of 2000 ms lets busy readers delay the checkpoint for up
    // to about 2 s before it fails.
    sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> Database::exec(std::string_view sql) {
    // Copied to gain the terminating zero that sqlite3_exec needs and a string_view does not
    // promise.
    std::string script(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The library's own message is preferred. It must be released with sqlite3_free, which
        // accepts null.
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
    // A linear search by SQL text over at most 16 entries. A hit is taken out of the cache, so two
    // live Statements never share a handle. A second prepare of the same text while the first is
    // out compiles a fresh one.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            auto entry = std::move(*it);
            cache_.erase(it);
            return Statement(this, entry.second, std::move(entry.first));
        }
    }
    sqlite3_stmt* st = nullptr;
    // No tail pointer is asked for, so only the first statement in sql is compiled and any text
    // after it is ignored.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    return Statement(this, st, std::string(sql));
}

void Database::give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The most recently returned handle goes to the front. Giving back a 17th handle, for example,
    // finalizes the one at the back, which is the least recently returned.
    cache_.emplace_front(std::move(sql), stmt);
    while (cache_.size() > kCacheSize) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
}

int Database::changes() const { return sqlite3_changes(db_); }
std::string Database::last_error() const { return sqlite3_errmsg(db_); }

std::expected<Transaction, std::string> Transaction::begin(Database& db) {
    // If BEGIN fails, its text is answered and no Transaction exists, so no ROLLBACK runs.
    auto r = db.exec("BEGIN");
    if (!r) return std::unexpected(r.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    // Any failure of ROLLBACK itself is ignored, since a destructor has no way to answer it.
    if (db_) (void)db_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
    auto r = db_->exec("COMMIT");
    // A failed COMMIT keeps db_ set, so the destructor still rolls back.
    if (!r) return r;
    db_ = nullptr;
    return {};
}

}  // namespace kestrova
