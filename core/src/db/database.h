#pragma once
// The one SQLite connection of the process, with a small cache of prepared
// statements. Not thread-safe by itself: the application state keeps it behind
// the database lock, and every statement runs while that lock is held.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace kestrova {

class Database;
class WalCheckpointer;

// A prepared statement borrowed from the connection's cache; it is reset and
// given back when this handle goes away.
class Statement {
public:
    Statement(Statement&& o) noexcept : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), sql_(std::move(o.sql_)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, std::uint64_t v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int index, double v);
    Statement& bind(int index, std::string_view v);
    Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    // Text bound without a copy: the bytes must stay as they are until the
    // statement's steps with this binding are over.
    Statement& bind_static(int index, std::string_view v);
    Statement& bind_blob(int index, std::string_view bytes);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        if (v) return bind(index, *v);
        return bind(index, nullptr);
    }

    // Advances: true when a row is ready, false when done, or the library's error text.
    std::expected<bool, std::string> step();
    // Runs to completion, ignoring rows.
    std::expected<void, std::string> run();
    // Back to the start, bindings kept, so the statement can run again with new ones.
    void reset();

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;
    int column_type(int col) const;

private:
    friend class Database;
    Statement(Database* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
    Database* db_;
    sqlite3_stmt* stmt_;
    std::string sql_;
};

class Database {
public:
    // Opens read-write (created when missing), URI names allowed, no library
    // mutex, extended result codes, busy timeout 5000 ms.
    static std::expected<std::unique_ptr<Database>, std::string> open(const std::filesystem::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs a script of one or more statements; the first failure ends it.
    std::expected<void, std::string> exec(std::string_view sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);

    // Prepares, binds the arguments as ?1, ?2, ... and runs to completion.
    template <class... Args>
    std::expected<void, std::string> run(std::string_view sql, const Args&... args) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        int i = 0;
        (st->bind(++i, args), ...);
        return st->run();
    }

    // Moves the write-ahead log's checkpoints off the committing thread (see
    // WalCheckpointer). Nothing changes for a database not in WAL mode, or
    // when the second connection cannot be opened (the answer says why).
    std::expected<void, std::string> checkpoint_in_background();
    // Checkpoints the background thread has finished so far.
    std::uint64_t background_checkpoints() const;
    // For the end of the process, once nothing more will be written: stops
    // the background copier, copies the whole log into the database file and
    // empties the log, so that the file alone holds every commit. Waits at
    // most `wait` for another connection's readers; when they keep it busy
    // the answer says so, and the log still holds what the file lacks.
    std::expected<void, std::string> checkpoint_at_exit(std::chrono::milliseconds wait);

    // "wal", "delete", "memory"… as the connection sees it.
    std::expected<std::string, std::string> journal_mode();

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    std::string last_error() const;
    sqlite3* handle() const { return db_; }

private:
    friend class Statement;
    explicit Database(sqlite3* db);
    void give_back(std::string sql, sqlite3_stmt* stmt);

    static constexpr std::size_t kCacheSize = 16;
    static constexpr int kBusyTimeoutMs = 5000;
    sqlite3* db_;
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recently used first
    std::unique_ptr<WalCheckpointer> checkpointer_;  // stopped before the connection closes
};

// The connection as the process shares it: behind the database lock.
using GuardedDatabase = Guarded<std::unique_ptr<Database>>;

// BEGIN on creation, ROLLBACK on destruction unless committed.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Database& db);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    std::expected<void, std::string> commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

}  // namespace kestrova
