/*
 * Opens the process's shared state at start-up and parses its stored settings. open_app_state runs
 * in a fixed order: it makes the data sub-folders and the photo root, takes the single-instance
 * lock, and opens and migrates the database. It then opens the report session, runs the start-up
 * repairs, reads settings, roles, devices and jobs into memory, and finally fills today's counts.
 * A failing step ends start-up with its text; a photo root that cannot be made and a checkpoint
 * that cannot start only warn.
 */
#include "state/app_state.h"
#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "db/schema.h"
#include "state/job_store.h"
#include "state/load_state.h"
#include "state/meta_store.h"
#include "state/recovery.h"
#include "reports/report_session.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// The folder check after creation turns a file or other non-folder standing at the path into
// ENOTDIR's text, so a path that is not a folder is refused.
std::expected<void, std::string> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (!fs::is_directory(dir, ec)) return std::unexpected(os_error_text(ENOTDIR));
    return {};
}

// One setting row: the value, none for a missing row or NULL, or the SQL error.
std::expected<std::optional<std::string>, std::string> read_setting(AppState& state, std::string_view key) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return read_meta(***db, key);
}

// Paths are copied out under the database lock and checked only after it is released, so no
// file-system call runs while the lock is held. A poisoned lock or a failed read counts as zero
// instead of stopping start-up.
std::uint64_t count_untidy_photos(AppState& state) {
    std::vector<std::string> paths;
    {
        auto db = state.db.lock();
        if (!db) return 0;
        auto read = job_file_paths(***db);
        if (!read) return 0;
        paths = std::move(*read);
    }
    std::uint64_t n = 0;
    for (const auto& p : paths) {
        std::error_code ec;
        if (!path_is_under(p, state.photo_root) && fs::is_regular_file(p, ec)) ++n;
    }
    return n;
}

}  // namespace

AppState::~AppState() = default;

// Only exactly "1" is on: "0", "true" and "" are off, while a missing row or NULL is on.
bool flag_from_meta(const std::optional<std::string>& value) { return !value || *value == "1"; }

// "+42" gives 42. "", "+", "-1", "12x", " 5" and any value above 2^64-1 (from_chars answers out of
// range) all give 1.
std::uint64_t config_rev_from_meta(const std::optional<std::string>& value) {
    if (!value) return 1;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 1;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 1;
    return v;
}

// The setting is read as whole MiB and shifted by 20 into bytes: "256" gives 268,435,456.
// Unparsable text, 0 and anything above the cap fall back to 512 MiB; the cap keeps the shift far
// from overflowing 64 bits.
std::uint64_t decode_budget_from_meta(const std::optional<std::string>& value) {
    constexpr std::uint64_t kMaxMb = 1'048'576;  // 1 TiB
    std::uint64_t mb = 0;
    if (value) {
        std::string_view text = *value;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
        if (ec != std::errc() || end != text.data() + text.size()) mb = 0;
    }
    if (mb == 0 || mb > kMaxMb) mb = kDefaultDecodeBudgetMb;
    return mb << 20;
}

// A missing row or a NULL value reads as the empty text; only a database failure is an error.
std::expected<std::string, std::string> load_drive_root(AppState& state) {
    auto v = read_setting(state, "drive_root");
    if (!v) return std::unexpected(v.error());
    return v->value_or("");
}

std::expected<std::unique_ptr<AppState>, std::string> open_app_state(const fs::path& data_dir,
                                                                      const fs::path& photo_root_wanted,
                                                                      std::shared_ptr<PrintBackend> print_backend,
                                                                      UniqueFd held_lock) {
    auto state = std::make_unique<AppState>();
    state->data_dir = data_dir;

    // The operator sees which folder it is before the system's own words
    // ("Not a directory", "Permission denied").
    auto unusable = [&](const std::string& why) {
        return std::unexpected(fmt::format("Folder data {} tidak dapat dipakai: {}", data_dir.string(), why));
    };

    // 1. Sub-folders of the data folder.
    for (const char* sub : {"incoming", "files", "thumbs"}) {
        if (auto r = create_dirs(data_dir / sub); !r) return unusable(r.error());
    }
    state->incoming.set_dir(data_dir / "incoming");

    // 2. The photo root, falling back to the data folder's own photo folder.
    state->photo_root = photo_root_wanted;
    // A photo root that cannot be made is only reported on standard error. Start-up continues with
    // data_dir/files, which step 1 has already made.
    if (auto r = create_dirs(photo_root_wanted); !r) {
        std::fprintf(stderr, "folder foto %s tidak dapat dibuat (%s); memakai folder data aplikasi\n",
                     photo_root_wanted.c_str(), r.error().c_str());
        state->photo_root = data_dir / "files";
    }

    // 3. Single-instance lock, held as long as the file stays open. Taking it
    // again on the descriptor that already holds it succeeds.
    if (held_lock)
        state->lock_fd = std::move(held_lock);
    else
        state->lock_fd.reset(::open((data_dir / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // A given descriptor is used only when it is non-empty, so an empty one here means the open
    // failed and errno holds its reason.
    if (!state->lock_fd) return unusable(os_error_text(errno));
    // Non-blocking: when a running process holds the lock, a second start answers kAlreadyRunning
    // at once instead of waiting. Any other failure is reported with the system's text.
    if (::flock(state->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(kAlreadyRunning);
        return std::unexpected(fmt::format("Folder data tidak dapat dikunci: {}", os_error_text(errno)));
    }
    mark_instance_running(state->lock_fd.get());  // a start no longer reads an earlier stop's mark

    // 4. The database.
    auto db = Database::open(data_dir / "assistant.sqlite3");
    // The database is opened only after the lock is held, so two starts on the same data folder
    // never open it at the same time.
    if (!db) return std::unexpected(db.error());
    **state->db.lock() = std::move(*db);

    // 5. This run's report session id.
    state->report_session_id = uuid_v4();

    // 6. Schema and jobs migrations.
    {
        auto lock = state->db.lock();
        if (auto r = run_main_schema(***lock); !r) return std::unexpected(r.error());
        // Without it the commits keep copying the log back themselves: slower, nothing lost.
        if (auto r = (**lock)->checkpoint_in_background(); !r)
            std::fprintf(stderr, "salinan log basis data di latar belakang tidak dapat dimulai (%s)\n", r.error().c_str());
    }

    // 7. Report session, then the start-up repairs.
    if (auto r = with_database(*state, [&](Database& db) { return open_report_session(db, state->report_session_id); });
        !r)
        return std::unexpected(r.error());
    // The repairs run after the report session opens and before step 12 loads the jobs, so the
    // loaded queue already reflects them.
    if (auto r = recover_interrupted_jobs(*state); !r) return std::unexpected(r.error());
    if (auto r = reconcile_windows_absence(*state); !r) return std::unexpected(r.error());
    if (auto r = finish_interrupted_photo_move(*state); !r) return std::unexpected(r.error());

    // 8. The print backend.
    state->print_backend = std::move(print_backend);

    // 9. Photos stored outside the photo root.
    std::uint64_t untidy = count_untidy_photos(*state);

    // 10. The Drive folder.
    std::string drive_root = load_drive_root(*state).value_or("");

    // 11. Settings.
    auto assistant_id = read_setting(*state, "assistant_id");
    // On a first start there is no assistant_id row, so a fresh UUID is made and stored; later
    // starts read that same id.
    if (!assistant_id) return std::unexpected(assistant_id.error());
    std::string id;
    if (*assistant_id) {
        id = **assistant_id;
    } else {
        id = uuid_v4();
        auto lock = state->db.lock();
        if (!lock) return std::unexpected(lock.error());
        if (auto r = insert_meta(***lock, "assistant_id", id); !r)
            return std::unexpected(r.error());
    }
    auto config_rev = read_setting(*state, "config_rev");
    if (!config_rev) return std::unexpected(config_rev.error());
    auto overflow = read_setting(*state, "overflow");
    if (!overflow) return std::unexpected(overflow.error());
    auto auto_print = read_setting(*state, "auto_print");
    if (!auto_print) return std::unexpected(auto_print.error());
    auto decode_budget = read_setting(*state, "decode_budget_mb");
    if (!decode_budget) return std::unexpected(decode_budget.error());
    // Replaces the default-sized budget that AppState builds on construction; the setting is read
    // once, here.
    state->decode_budget = std::make_unique<MemoryBudget>(decode_budget_from_meta(*decode_budget));

    // 12. Printer roles, paired devices and the queued jobs.
    auto roles = load_roles(*state);
    if (!roles) return std::unexpected(roles.error());
    auto devices = load_devices(*state);
    if (!devices) return std::unexpected(devices.error());
    auto jobs = load_jobs(*state);
    if (!jobs) return std::unexpected(jobs.error());

    // 13. Assemble the in-memory state.
    {
        // All the in-memory fields are set in one hold of the state lock. Everything they need was
        // read from the database beforehand, which keeps the lock order.
        auto mem = state->state.lock();
        (*mem)->assistant_id = id;
        (*mem)->config_rev = config_rev_from_meta(*config_rev);
        (*mem)->overflow = flag_from_meta(*overflow);
        (*mem)->auto_print = flag_from_meta(*auto_print);
        (*mem)->untidy_photos = untidy;
        (*mem)->drive.root = drive_root;
        (*mem)->server.assistant_id = id;
        (*mem)->roles = std::move(*roles);
        (*mem)->devices = std::move(*devices);
        (*mem)->jobs = std::move(*jobs);
    }

    // 14. Today's counts, before any thread reads them.
    refresh_today_counts(state->today, state->db, state->reports_rev.load());
    return state;
}

}  // namespace kestrova
