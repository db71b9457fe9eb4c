#pragma once
// The one shared state of the process, created once at start-up by
// open_app_state and shared by every thread, HTTP handler and console command.
//
// Lock order, wherever several are held: transition, then database, then
// state. The state lock guards only short in-memory reads and writes: never
// hold it across a database statement, a file or network operation, a
// command-line tool or a print call. Copy what you need, release, work, lock
// again to apply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/guarded.h"
#include "base/memory_budget.h"
#include "db/database.h"
#include "print/print_backend.h"
#include "proto/device.h"
#include "proto/job.h"
#include "proto/role.h"
#include "proto/snapshot.h"
#include "state/lanes.h"
#include "state/snapshot.h"
#include "storage/incoming.h"
#include "reports/today.h"

namespace kestrova {

inline constexpr const char* kStatePoisoned = "state poisoned";
inline constexpr const char* kDatabasePoisoned = "database lock poisoned";
inline constexpr const char* kTransitionPoisoned = "transition poisoned";

// The queue of jobs, newest first. Reading is free: iterating or indexing a
// queue, even through a non-const state, only reads. Every change goes through
// a non-const member (`edit`, `push_back`, an assignment, a move out of it),
// and each of them raises `revision`, so that the snapshot can tell that the
// queue stayed the same without comparing its jobs.
class JobQueue {
public:
    JobQueue() = default;
    JobQueue(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}
    JobQueue(const JobQueue&) = default;
    JobQueue(JobQueue&& other) noexcept : jobs_(std::move(other.jobs_)), revision_(other.revision_) {
        ++other.revision_;
    }
    JobQueue& operator=(const JobQueue& other) { return *this = other.jobs_; }
    JobQueue& operator=(JobQueue&& other) noexcept { return *this = std::move(other.edit()); }
    JobQueue& operator=(std::vector<Job> jobs) {
        edit() = std::move(jobs);
        return *this;
    }

    // The whole queue to change in place; raises the revision at once, so take
    // it only to write, under the state lock.
    std::vector<Job>& edit() {
        ++revision_;
        return jobs_;
    }
    void push_back(Job job) { edit().push_back(std::move(job)); }

    std::vector<Job>::const_iterator begin() const { return jobs_.begin(); }
    std::vector<Job>::const_iterator end() const { return jobs_.end(); }
    std::size_t size() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }
    const Job& operator[](std::size_t i) const { return jobs_[i]; }
    const Job& front() const { return jobs_.front(); }
    const Job& back() const { return jobs_.back(); }
    operator const std::vector<Job>&() const { return jobs_; }

    // Raised by every change; never repeats for the same queue.
    std::uint64_t revision() const { return revision_; }

private:
    std::vector<Job> jobs_;
    std::uint64_t revision_ = 0;
};

// The unfinished jobs as the tablets' status frame carries them, for the
// queue revision they show: every tablet's tick between two changes of the
// queue sends the same text without writing a job again.
struct TabletJobsText {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;  // none until the first frame
};

// The status message of the tablets' events sockets, shared by every tablet's
// tick: its pieces in order (the members before the jobs, the jobs' text of
// `tablet_jobs`, the members after them) and when they were last found to
// match the state.
struct TabletStatusText {
    std::vector<std::shared_ptr<const std::string>> pieces;  // none until the first tick
    std::chrono::steady_clock::time_point checked_at{};
};

// The in-memory state behind the state lock.
struct MemoryState {
    std::string assistant_id;
    std::vector<std::string> warnings;
    std::uint64_t config_rev = 1;
    std::uint64_t untidy_photos = 0;
    bool overflow = true;
    bool auto_print = true;
    DriveStatus drive;                  // root from the stored Drive folder at start
    std::optional<LiveStatus> live;     // the open live screen, none at start
    // Raised whenever `live` is set or cleared, so that a rebuild that read
    // the database meanwhile can tell that its copy is out of date.
    std::uint64_t live_epoch = 0;
    std::vector<RoleBinding> roles;     // at most one binding per role
    std::vector<PairedDevice> devices;  // paired tablets, not revoked
    JobQueue jobs;
    // The role the last job with target `auto` was placed on; written only by
    // the print scheduler's routing, never stored.
    std::optional<Role> last_auto_role;
    ServerStatus server;
    // Device id to the session id of that device's live events websocket;
    // written and removed by the session it names (from its handshake on),
    // and removed when the tablet pairs again; never stored.
    std::unordered_map<std::string, std::string> event_sessions;
};

// Work a stop waits for before it takes the database for good: the photo
// move under way (a tidy moves one at a time; a move to another volume copies
// and syncs the whole file, which may take seconds) and each sheet being
// handed over to the print system (its outcome, accepted with its ticket,
// failed or waiting again, is stored only once the print system answered).
class StopWaitSignal {
public:
    // One piece of work, from its first step to its last: the work ends when
    // the last copy of the claim goes. Empty when the process was already
    // stopping.
    using Claim = std::shared_ptr<void>;

    // Marks a piece of work as begun, unless the process is already stopping
    // (then nothing is marked and the claim is empty). A stop raises
    // `stopping` before it waits: either this sees it, or the stop sees the
    // mark.
    Claim begin_unless_stopping(const std::atomic<bool>& stopping) {
        std::lock_guard g(mutex_);
        if (stopping.load()) return nullptr;
        ++under_way_;
        return Claim(this, [](void* self) { static_cast<StopWaitSignal*>(self)->end(); });
    }
    // True once no work is under way (at once when none is); false when
    // `deadline` came first.
    bool wait_until_idle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock g(mutex_);
        return ended_.wait_until(g, deadline, [this] { return under_way_ == 0; });
    }
    std::size_t under_way() {
        std::lock_guard g(mutex_);
        return under_way_;
    }

private:
    void end() {
        {
            std::lock_guard g(mutex_);
            --under_way_;
        }
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t under_way_ = 0;
};

// The memory that decoding uploaded photos may take at once, unless the
// `decode_budget_mb` setting says otherwise (docs/upload.md says why).
inline constexpr std::uint64_t kDefaultDecodeBudgetMb = 512;

struct AppState {
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // Fixed at creation, read without a lock.
    std::string report_session_id;
    std::filesystem::path data_dir;
    std::filesystem::path photo_root;
    UniqueFd lock_fd;  // holds the single-instance lock for the life of the state
    // The uploads' staging files, which a stop removes (storage/incoming.h).
    IncomingFolder incoming;

    // Raised by one after the commit they announce; read with atomic loads.
    std::atomic<std::uint64_t> gallery_rev{0};
    std::atomic<std::uint64_t> reports_rev{0};
    // Raised once when the process begins to stop: a long run under the
    // transition lock (the photo tidy) ends at its next safe point, so the
    // commands that wait for that lock still run before the process ends.
    std::atomic<bool> stopping{false};
    // The photo move under way (marked by the tidy) and the sheets being
    // handed over (marked by the scheduler, ended by their print threads),
    // for the stop to wait on.
    StopWaitSignal photo_move;
    StopWaitSignal handovers;

    // The print backend the application built and handed over at opening;
    // shared and called without any of the locks below held.
    std::shared_ptr<PrintBackend> print_backend;

    Guarded<std::monostate> transition{kTransitionPoisoned};
    Guarded<std::unique_ptr<Database>> db{kDatabasePoisoned};
    Guarded<MemoryState> state{kStatePoisoned};
    // Serialises every build of the live status (read the look and the share
    // link, then replace the status), so a slower build never puts an older
    // look back over a newer one. Taken before the database lock; never held
    // by a window operation.
    std::mutex live_build;
    // Leaf locks: nothing else is taken while one of them is held; each is
    // taken alone or inside the state lock. Their readers fall back to empty
    // values when poisoned, so the texts are never shown.
    Guarded<TodayCache> today{"today counts poisoned"};
    Guarded<LaneState> lanes{"lanes poisoned"};
    Guarded<JobTextCache> job_texts{"job texts poisoned"};
    Guarded<TabletJobsText> tablet_jobs{"tablet jobs poisoned"};
    // Not a leaf lock: a tick that finds the message out of date holds it
    // while it takes the state lock and writes the message, so that one tick
    // writes it for all. Taken alone, never inside another lock.
    Guarded<TabletStatusText> tablet_status{"tablet status poisoned"};
    // What every decode of a photo reserves first (upload checks, previews,
    // print sheets, the live background); sized from the `decode_budget_mb`
    // setting when the state opens.
    std::unique_ptr<MemoryBudget> decode_budget = std::make_unique<MemoryBudget>(kDefaultDecodeBudgetMb << 20);
};

// Runs `fn` on the connection under the database lock: its answer (a
// std::expected with the text as error), or the poisoned lock's text.
template <class Fn>
auto with_database(AppState& state, Fn&& fn) -> std::invoke_result_t<Fn, Database&> {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return std::forward<Fn>(fn)(***db);
}

// Runs `fn` on the in-memory state under the state lock: its value, or the
// poisoned lock's text. Only quick in-memory work belongs inside.
template <class Fn>
auto with_memory(AppState& state, Fn&& fn)
    -> std::expected<std::invoke_result_t<Fn, MemoryState&>, std::string> {
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, MemoryState&>>) {
        std::forward<Fn>(fn)(**mem);
        return {};
    } else {
        return std::forward<Fn>(fn)(**mem);
    }
}

// Prepares the data folder, takes the single-instance lock, opens and
// migrates the database, reads the settings and fills the in-memory state,
// which keeps the print backend it is given. Answers the state or the text
// that stops start-up. `held_lock`, when given, is a descriptor of the lock
// file that already holds the lock (the program's guardian took it for this
// process, hold_instance_lock): the state keeps it instead of taking its own.
std::expected<std::unique_ptr<AppState>, std::string> open_app_state(const std::filesystem::path& data_dir,
                                                                      const std::filesystem::path& photo_root,
                                                                      std::shared_ptr<PrintBackend> print_backend,
                                                                      UniqueFd held_lock = {});

// The stored Drive folder, or the empty text when none is stored.
std::expected<std::string, std::string> load_drive_root(AppState& state);

// A setting's value as a flag: exactly "1" is on; a missing row or NULL counts as on.
bool flag_from_meta(const std::optional<std::string>& value);

// The configuration revision as stored: an unsigned decimal with an optional
// leading "+"; anything else (or nothing) gives 1.
std::uint64_t config_rev_from_meta(const std::optional<std::string>& value);

// The decode budget in bytes from its setting: a whole number of MiB from 1
// to 1,048,576; anything else (or nothing) gives the default.
std::uint64_t decode_budget_from_meta(const std::optional<std::string>& value);

}  // namespace kestrova
