#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>
#include <set>

#include "base/files.h"
#include "photos/photos_fixture.h"
#include "photos/tidy.h"
#include "print/cups_backend.h"

using namespace kestrova;
namespace kt = kestrova::testing;
namespace fs = std::filesystem;
using F = kt::PhotosFixture;

namespace {

// Every file below a folder, as paths relative to it.
std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

std::string path_of(F& f, const std::string& id) { return f.one("SELECT file_path FROM jobs WHERE id='" + id + "'"); }

// Steps the connection's statements took through whole tables since the last
// call (the counters start again from zero).
std::int64_t full_scan_steps(F& f) {
    auto db = f.state->db.lock();
    sqlite3* conn = (**db)->handle();
    std::int64_t steps = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn, nullptr); st; st = sqlite3_next_stmt(conn, st))
        steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    return steps;
}

// While it lives, the library's default file system layer is one that
// counts the syncs of write-ahead logs: the times a commit waits for the disk.
class LogSyncCounter {
public:
    LogSyncCounter() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.pNext = nullptr;
        vfs_.zName = "log-sync-counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &open;
        self() = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~LogSyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
        self() = nullptr;
    }
    LogSyncCounter(const LogSyncCounter&) = delete;
    LogSyncCounter& operator=(const LogSyncCounter&) = delete;

    int syncs() const { return syncs_.load(); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool log;
    };
    static LogSyncCounter*& self() {
        static LogSyncCounter* counter = nullptr;
        return counter;
    }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        auto* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->log = (flags & SQLITE_OPEN_WAL) != 0;
        sqlite3_vfs* real_vfs = self()->real_;
        const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out);
        f->pMethods = file->real->pMethods ? &methods() : nullptr;
        return rc;
    }
    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods forwarding = {
        3,
        [](sqlite3_file* f) { return m(f)->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f)->xRead(real(f), b, n, o); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return m(f)->xWrite(real(f), b, n, o); },
        [](sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) {
            if (reinterpret_cast<File*>(f)->log) ++self()->syncs_;
            return m(f)->xSync(real(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return m(f)->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return m(f)->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return m(f)->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return m(f)->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) { return m(f)->xShmLock(real(f), offset, n, flags); },
        [](sqlite3_file* f) { m(f)->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int remove) { return m(f)->xShmUnmap(real(f), remove); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return m(f)->xFetch(real(f), o, n, out); },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return m(f)->xUnfetch(real(f), o, p); },
        };
        return forwarding;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::atomic<int> syncs_{0};
};

}  // namespace

TEST(Tidy, OnlyFilesThatJobsNameMoveAndEveryRowFollows) {
    F f;
    const fs::path old_flat = f.tmp / "data" / "files";
    const fs::path old_root = f.tmp / "OldRoot";
    const fs::path sibling = f.tmp / "photos-old";  // beside the root, its name begins with the root's
    // Named by jobs: a file shared by three completed copies; files of an
    // older root; an upper-case extension; no extension; a busy photo.
    for (auto p : {old_flat / "shared.jpg", old_root / "Pesta" / "a.JPEG", old_flat / "noext", sibling / "s.png",
                   old_flat / "busy.jpg", f.root() / "Pesta" / "filed.jpg"})
        kt::write_text(p, p.filename().string());
    // Not named by any job: strays, a sub-folder and a half-written file stay.
    for (auto p : {old_flat / "stray.jpg", old_flat / "sub" / "deep.jpg", old_flat / "x.jpg.123-0.part",
                   old_root / "Pesta" / "other.jpg"})
        kt::write_text(p, "stray");

    auto named = [&](const std::string& id, const fs::path& file, std::optional<std::string> event, JobState s,
                     std::int64_t created) {
        Job j = F::job(id, s, created);
        j.event_id = event;
        j.event_name = event ? std::optional<std::string>("Pesta " + *event) : std::nullopt;
        j.file_path = file.string();
        f.store(j, true);
    };
    for (int i = 1; i <= 3; ++i)
        named("copy-" + std::to_string(i), old_flat / "shared.jpg", "e1", JobState::Completed, 1'700'000'000'000);
    named("old-root", old_root / "Pesta" / "a.JPEG", "e1", JobState::Failed, 1'700'000'100'000);
    named("noext", old_flat / "noext", std::nullopt, JobState::Canceled, 1'700'000'200'000);
    named("sibling", sibling / "s.png", "e2", JobState::Completed, 1'700'000'300'000);
    named("busy-done", old_flat / "busy.jpg", "e1", JobState::Completed, 1);
    named("busy-sent", old_flat / "busy.jpg", "e1", JobState::SpoolerAccepted, 1);
    named("filed", f.root() / "Pesta" / "filed.jpg", "e1", JobState::Completed, 1);
    named("vanished", old_flat / "vanished.jpg", "e1", JobState::Completed, 1);
    f.store_raw("broken", R"({"id":"broken","state":"queued"})", (old_flat / "stray.jpg").string());  // names nothing, busies nothing
    (*f.state->state.lock())->untidy_photos = 3;
    const auto rev = f.state->gallery_rev.load();

    auto report = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->moved, 4u);
    EXPECT_EQ(report->skipped_busy, 1u);
    EXPECT_EQ(report->failed, 0u);
    EXPECT_EQ(report->root, f.root().string());
    EXPECT_EQ(f.state->gallery_rev.load(), rev + 1);
    EXPECT_EQ((*f.state->state.lock())->untidy_photos, 0u) << "never below zero";

    // The shared file moved once; all three rows and queue entries name it.
    const std::string shared = path_of(f, "copy-1");
    EXPECT_EQ(path_of(f, "copy-2"), shared);
    EXPECT_EQ(path_of(f, "copy-3"), shared);
    EXPECT_EQ(fs::path(shared).parent_path(), f.root() / "Pesta e1");
    EXPECT_TRUE(fs::path(shared).filename().string().starts_with("2023")) << shared;
    EXPECT_EQ(fs::path(shared).extension(), ".jpg");
    EXPECT_EQ(*read_file(shared), "shared.jpg");
    for (const Job& j : (*f.state->state.lock())->jobs) {
        if (j.id.starts_with("copy-")) {
            EXPECT_EQ(j.file_path, shared);
        }
        if (j.id == "busy-sent") {
            EXPECT_EQ(j.file_path, (old_flat / "busy.jpg").string());
        }
    }
    EXPECT_EQ(fs::path(path_of(f, "old-root")).extension(), ".JPEG");
    EXPECT_EQ(fs::path(path_of(f, "noext")).parent_path(), f.root() / "Tanpa Event");
    EXPECT_EQ(fs::path(path_of(f, "noext")).extension(), ".jpg");
    EXPECT_EQ(fs::path(path_of(f, "sibling")).parent_path(), f.root() / "Pesta e2");
    EXPECT_EQ(path_of(f, "filed"), (f.root() / "Pesta" / "filed.jpg").string());
    EXPECT_EQ(path_of(f, "vanished"), (old_flat / "vanished.jpg").string());
    EXPECT_EQ(path_of(f, "busy-done"), (old_flat / "busy.jpg").string());

    EXPECT_EQ(files_under(old_flat), (std::set<std::string>{"busy.jpg", "stray.jpg", "sub/deep.jpg", "x.jpg.123-0.part"}));
    EXPECT_EQ(files_under(old_root), (std::set<std::string>{"Pesta/other.jpg"}));
    EXPECT_TRUE(files_under(sibling).empty());

    // A second run has nothing to move and changes nothing.
    auto again = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->moved, 0u);
    EXPECT_EQ(again->skipped_busy, 1u);
    EXPECT_EQ(f.state->gallery_rev.load(), rev + 1);
}

TEST(Tidy, AFileWhoseFolderCannotBeMadeStaysAndCountsAsFailed) {
    F f;
    kt::write_text(f.tmp / "old" / "a.jpg", "a");
    Job j = F::job("a");
    j.event_id = "ev";
    j.file_path = (f.tmp / "old" / "a.jpg").string();
    f.store(j);
    f.sql("INSERT INTO event_dirs(event_key, dir, event_name) VALUES ('ev', '../escape', 'x')");
    auto report = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failed, 1u);
    EXPECT_EQ(report->moved, 0u);
    EXPECT_TRUE(fs::exists(f.tmp / "old" / "a.jpg"));
    EXPECT_FALSE(fs::exists(f.tmp / "escape"));
    EXPECT_EQ(path_of(f, "a"), j.file_path);

    std::string out;
    write_tidy_report_json(*report, out);
    EXPECT_EQ(out, R"({"moved":0,"failed":1,"skippedBusy":0,"root":")" + f.root().string() + R"("})");
}

// A run killed at any point of any move: after the next start every row
// names a file that exists and holds its photo, and the next run moves the rest.
TEST(Tidy, AKilledRunIsFinishedByTheNextStartAndNothingIsLost) {
    const TidyStep steps[] = {TidyStep::Recorded, TidyStep::Moved, TidyStep::RowsPointed};
    for (TidyStep kill_at : steps) {
        for (int nth = 1; nth <= 2; ++nth) {
            SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(kill_at) << ", move " << nth);
            kt::TempDir tmp;
            const fs::path data = tmp / "data", root = tmp / "photos", old_flat = tmp / "old";
            const std::map<std::string, std::string> photos{{"a", "photo a"}, {"b", "photo b"}, {"c", "photo c"}};
            {
                F f;
                auto st = open_app_state(data, root, make_cups_backend());
                ASSERT_TRUE(st) << st.error();
                f.state = std::move(*st);
                for (const auto& [id, content] : photos) {
                    kt::write_text(old_flat / (id + ".jpg"), content);
                    for (const std::string copy : {"1", "2"}) {
                        Job j = F::job(id + copy);
                        j.event_id = "e1";
                        j.event_name = "Pesta";
                        j.file_path = (old_flat / (id + ".jpg")).string();
                        f.store(j);
                    }
                }
            }  // the state is closed: the child process opens it as the next program would

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto st = open_app_state(data, root, make_cups_backend());
                if (!st) ::_exit(2);
                int seen = 0;
                set_tidy_step_hook([&](TidyStep s) {
                    if (s == kill_at && ++seen == nth) ::raise(SIGKILL);
                });
                (void)tidy_photos_blocking(**st);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

            // The next start: every row names an existing file with its photo.
            auto st = open_app_state(data, root, make_cups_backend());
            ASSERT_TRUE(st) << st.error();
            auto check_rows = [&](AppState& state) {
                auto db = state.db.lock();
                for (const auto& [id, content] : photos)
                    for (const std::string copy : {"1", "2"}) {
                        auto q = (**db)->prepare("SELECT file_path FROM jobs WHERE id=?1");
                        ASSERT_TRUE(q);
                        q->bind(1, id + copy);
                        ASSERT_TRUE(q->step().value_or(false));
                        const std::string path = q->text(0);
                        auto bytes = read_file(path);
                        ASSERT_TRUE(bytes) << id << copy << " names " << path;
                        EXPECT_EQ(*bytes, content) << path;
                    }
            };
            check_rows(**st);
            // No stray copy and no half copy: one file per photo, moved or not.
            EXPECT_EQ(files_under(root).size() + files_under(old_flat).size(), photos.size());
            auto again = tidy_photos_blocking(**st);
            ASSERT_TRUE(again) << again.error();
            check_rows(**st);
            EXPECT_EQ(files_under(root).size(), photos.size());
            EXPECT_TRUE(files_under(old_flat).empty());
        }
    }
}

// What a stopped move left, as the next start finds it: the rows follow a
// file that reached its new place; a file still at the old place keeps its
// rows, and a copy or half copy at the new place goes.
TEST(Tidy, AnInterruptedMoveIsFinishedOrUndoneByWhatStands) {
    struct Case {
        const char* name;
        bool at_old, at_new, half;
        bool rows_follow;
    } cases[] = {
        {"recorded, not moved", true, false, false, false},
        {"copied across volumes, source not removed", true, true, false, false},
        {"cut short while copying across volumes", true, false, true, false},
        {"renamed", false, true, false, true},
        {"gone from both", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir tmp;
        const fs::path data = tmp / "data", root = tmp / "photos";
        const fs::path from = tmp / "old" / "a.jpg", to = root / "Pesta" / "20240101-000000-abcdef12.jpg";
        const fs::path half = to.string() + ".4242-0.part", look_alike = to.string() + ".x-0.part";
        {
            F f;
            auto st = open_app_state(data, root, make_cups_backend());
            ASSERT_TRUE(st) << st.error();
            f.state = std::move(*st);
            Job j = F::job("a");
            j.file_path = from.string();
            f.store(j);
            f.sql("INSERT INTO meta(key,value) VALUES('photo_move_from','" + from.string() + "'),('photo_move_to','" +
                  to.string() + "')");
            if (c.at_old) kt::write_text(from, "photo");
            if (c.at_new) kt::write_text(to, "photo");
            if (c.half) kt::write_text(half, "pho");
            kt::write_text(look_alike, "not ours");
        }
        F f;
        auto st = open_app_state(data, root, make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        f.state = std::move(*st);
        EXPECT_EQ(path_of(f, "a"), (c.rows_follow ? to : from).string());
        EXPECT_EQ(fs::exists(from), c.at_old);
        EXPECT_EQ(fs::exists(to), c.rows_follow);
        EXPECT_FALSE(fs::exists(half));
        EXPECT_TRUE(fs::exists(look_alike));
        EXPECT_EQ(f.one("SELECT count(*) FROM meta WHERE key LIKE 'photo_move_%'"), "0");
    }
}

// A stop during a run: the photo being moved is finished, no other is
// touched, and the next run (after a new start) moves the rest. A run that
// begins once the stop has begun moves nothing.
TEST(Tidy, AStopEndsTheRunAfterThePhotoItIsMoving) {
    F f;
    const fs::path old_flat = f.tmp / "old";
    for (const std::string id : {"a", "b", "c"}) {
        kt::write_text(old_flat / (id + ".jpg"), id);
        Job j = F::job(id);
        j.event_id = "e1";
        j.event_name = "Pesta";
        j.file_path = (old_flat / (id + ".jpg")).string();
        f.store(j, true);
    }
    set_tidy_step_hook([&](TidyStep s) {
        if (s == TidyStep::Recorded) f.state->stopping.store(true);
    });
    auto report = tidy_photos_blocking(*f.state);
    set_tidy_step_hook(nullptr);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->moved, 1u);
    EXPECT_EQ(files_under(f.root()).size(), 1u);
    EXPECT_EQ(files_under(old_flat), (std::set<std::string>{"b.jpg", "c.jpg"}));
    EXPECT_TRUE(fs::exists(path_of(f, "a"))) << "the moved photo's row follows it";
    EXPECT_EQ(f.one("SELECT count(*) FROM meta WHERE key LIKE 'photo_move_%'"), "0");

    auto stopped = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->moved, 0u);
    EXPECT_EQ(files_under(old_flat).size(), 2u);

    f.state->stopping.store(false);  // as a new start has it
    auto rest = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(rest->moved, 2u);
    EXPECT_TRUE(files_under(old_flat).empty());
}

// A tidy reads the rows once, for its list of photos; each moved photo's rows
// are then found by their path, not by a walk through every row, so its time
// grows with the photos and not with their square.
TEST(Tidy, EachPhotoFindsItsRowsWithoutWalkingTheTable) {
    F f;
    constexpr int kPhotos = 40;
    const fs::path old_flat = f.tmp / "old";
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = "p" + std::to_string(i);
        kt::write_text(old_flat / (id + ".jpg"), id);
        Job j = F::job(id);
        j.event_id = "e" + std::to_string(i % 3);
        j.event_name = "Pesta " + *j.event_id;
        j.file_path = (old_flat / (id + ".jpg")).string();
        f.store(j, true);
    }
    (void)full_scan_steps(f);
    auto report = tidy_photos_blocking(*f.state);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->moved, static_cast<std::uint64_t>(kPhotos));
    EXPECT_LE(full_scan_steps(f), kPhotos) << "one pass over the rows at most";
    for (const Job& j : (*f.state->state.lock())->jobs) EXPECT_EQ(j.file_path, path_of(f, j.id));
    EXPECT_TRUE(files_under(old_flat).empty());
}

// Each move's record reaches the disk before its file moves; the commit that
// points the rows there and clears the record does not wait for the disk (the
// record stands there until it does, and the next record's wait takes it
// along), so a photo costs one wait, not two.
TEST(Tidy, EachPhotoWaitsForTheDiskOnceBeforeItsFileMoves) {
    LogSyncCounter counter;
    F f;
    const fs::path old_flat = f.tmp / "old";
    constexpr int kPhotos = 4;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = "p" + std::to_string(i);
        kt::write_text(old_flat / (id + ".jpg"), id);
        Job j = F::job(id);
        j.event_id = "e1";
        j.event_name = "Pesta";
        j.file_path = (old_flat / (id + ".jpg")).string();
        f.store(j, true);
    }
    std::vector<int> before_record, after_record;  // syncs of each photo
    int last = counter.syncs();
    set_tidy_step_hook([&](TidyStep s) {
        const int now = counter.syncs();
        if (s == TidyStep::Recorded) before_record.push_back(now - last);
        if (s == TidyStep::RowsPointed) after_record.push_back(now - last);
        if (s != TidyStep::Moved) last = now;
    });
    auto report = tidy_photos_blocking(*f.state);
    set_tidy_step_hook(nullptr);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->moved, static_cast<std::uint64_t>(kPhotos));
    ASSERT_EQ(before_record.size(), static_cast<std::size_t>(kPhotos));
    for (int n : before_record) EXPECT_GE(n, 1) << "a record reaches the disk before its file moves";
    EXPECT_EQ(after_record, std::vector<int>(kPhotos, 0));
    EXPECT_EQ(f.one("SELECT count(*) FROM meta WHERE key LIKE 'photo_move_%'"), "0");
    for (const Job& j : (*f.state->state.lock())->jobs) EXPECT_EQ(j.file_path, path_of(f, j.id));
}
