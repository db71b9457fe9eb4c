/*
 * Checks the queue, gallery and settings actions directly against a real app state opened on a
 * temporary data and photos folder, without the command dispatcher. The Fixture owns that folder
 * and state, seeds job rows through SQL and memory, and reads single values back with one(), so
 * each test can compare both the table and the in-memory copy after an action. reopen() closes the
 * state and opens it again on the same folders; tests use it to load rows written by raw SQL and
 * to show what survives a restart. The last test races a reprint against a held transition lock to
 * show that it reads the row as a tidy or deletion left it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "print/cups_backend.h"
#include "commands/dispatcher.h"
#include "photos/photo_files.h"
#include "pipeline/queue_actions.h"
#include "pipeline/role_config.h"
#include "state/devices.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "storage/previews.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// tmp is declared before state, so the state is destroyed first, while its folder still exists.
struct Fixture {
    TempDir tmp;
    std::unique_ptr<AppState> state;

    Fixture() { reopen(); }
    void reopen() {
        // The old state is dropped before the new one opens, so the same data folder is never open
        // twice at once; a failed open throws, which ends the test with the error text.
        state.reset();
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        if (!st) throw std::runtime_error(st.error());
        state = std::move(*st);
    }
    // Returns a copy of the in-memory state taken under its lock, so the test can read it after
    // the lock is gone.
    MemoryState memory() { return **state->state.lock(); }

    void sql(const std::string& text) {
        auto db = state->db.lock();
        ASSERT_TRUE((**db)->exec(text)) << text;
    }
    // Runs a query and returns the first column of its first row as text, "NULL" for a null value
    // and "(none)" when no row comes back; a statement that returns no rows, such as an UPDATE,
    // still runs and yields "(none)".
    std::string one(const std::string& text) {
        auto db = state->db.lock();
        auto st = (**db)->prepare(text);
        EXPECT_TRUE(st) << text;
        auto row = st->step();
        return row && *row ? (st->is_null(0) ? "NULL" : st->text(0)) : "(none)";
    }
    // Stores a job row (and puts it in memory when it is not hidden).
    void store(const std::string& id, JobState state_, const std::string& file = "", bool hidden = false,
               const std::string& json_override = "") {
        Job j;
        j.id = id;
        j.client_job_id = "c-" + id;
        j.state = state_;
        // The hash letter comes from the id's last character: for "j1", '1' is 49, 49 % 6 is 1, so
        // the hash is 64 'b's; ids ending in the same character share a hash.
        j.sha256 = std::string(64, 'a' + static_cast<char>(id.back() % 6));
        j.file_path = file;
        std::string json = json_override;
        // With an override the row stores that text as it is, which lets a test store JSON that
        // does not read back as a job.
        if (json.empty()) write_job_json(j, json, json::JsonForm::Stored);
        auto db = state->db.lock();
        auto r = (**db)->run(
            "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms,queue_hidden) "
            "VALUES(?1,'tab',?2,?3,?4,1,?5)",
            id, j.client_job_id, json, file, hidden ? 1 : 0);
        ASSERT_TRUE(r) << r.error();
        // The database lock is given up before the memory lock is taken, so this helper never
        // holds both.
        db->release();
        // Only visible jobs written from the Job join memory; override rows exist only in the
        // table, so an action on them must read the row.
        if (!hidden && json_override.empty()) (*state->state.lock())->jobs.push_back(j);
    }
};

}  // namespace

TEST(QueueCommands, ConfigRevisionMovesOnlyAsTheSettingsChangeAndSurvivesARestart) {
    Fixture f;
    ASSERT_EQ(f.memory().config_rev, 1u);
    ASSERT_TRUE(set_overflow(*f.state, true));  // already on: unchanged, rows written anyway
    EXPECT_EQ(f.memory().config_rev, 1u);
    EXPECT_EQ(f.one("SELECT value FROM meta WHERE key='overflow'"), "1");
    ASSERT_TRUE(set_overflow(*f.state, false));
    ASSERT_TRUE(set_overflow(*f.state, true));
    EXPECT_EQ(f.memory().config_rev, 3u) << "two changes, two steps";
    ASSERT_TRUE(unbind_role(*f.state, Role::Second));  // nothing bound: still one step
    EXPECT_EQ(f.memory().config_rev, 4u);
    ASSERT_TRUE(set_auto_print(*f.state, false));
    // The snapshot after set_auto_print(false) must still read revision 4, so that call, like the
    // first set_overflow, left the revision where it was.
    auto answer = current_snapshot_json(*f.state);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"autoPrint\":false,\"configRev\":4,"), std::string::npos) << *answer;

    // After a restart the revision and both settings come back from storage.
    f.reopen();
    EXPECT_EQ(f.memory().config_rev, 4u);
    EXPECT_TRUE(f.memory().overflow);
    EXPECT_FALSE(f.memory().auto_print);
}

TEST(QueueCommands, UnbindRoleRemovesTheBindingFromTableAndMemory) {
    Fixture f;
    RoleBinding main;
    main.role = Role::Main;
    main.device_name = "Photo_A";
    main.settings = "bytes";
    std::string json;
    write_role_binding_json(main, json, json::JsonForm::Stored);
    // The role column holds the role as a JSON string and settings as a blob literal; nothing is
    // in memory until the reopen below loads the row.
    f.sql("INSERT INTO roles(role,json,settings) VALUES('\"main\"','" + json + "',X'6279746573')");
    f.reopen();
    ASSERT_EQ(f.memory().roles.size(), 1u);
    ASSERT_TRUE(unbind_role(*f.state, Role::Main));
    EXPECT_TRUE(f.memory().roles.empty());
    EXPECT_EQ(f.one("SELECT COUNT(*) FROM roles"), "0");
}

TEST(QueueCommands, ClearFinishedHidesTerminalRowsAndLeavesUnreadableRowsAlone) {
    Fixture f;
    f.store("j1", JobState::Completed);
    f.store("j2", JobState::Queued);
    f.store("j3", JobState::UnknownAfterSend);
    f.store("j4", JobState::Failed);
    f.store("j5", JobState::Completed, "", false, R"({"id":"j5","state":"completed"})");  // JSON, but no job
    ASSERT_TRUE(clear_finished(*f.state));
    // Completed, UnknownAfterSend and Failed rows are hidden; the queued j2 and the unreadable j5
    // are not, so the sorted hidden ids are exactly j1, j3 and j4.
    EXPECT_EQ(f.one("SELECT group_concat(id) FROM (SELECT id FROM jobs WHERE queue_hidden=1 ORDER BY id)"), "j1,j3,j4");
    // j5 never entered memory because store() skips override rows, so only j2 remains once the
    // terminal jobs leave.
    ASSERT_EQ(f.memory().jobs.size(), 1u);
    EXPECT_EQ(f.memory().jobs[0].id, "j2");
    f.sql("DELETE FROM jobs WHERE id='j5'");  // an unreadable queued row would stop the next start
    f.reopen();
    EXPECT_EQ(f.memory().jobs.size(), 1u) << "hidden rows do not come back";
}

TEST(QueueCommands, RevokeStoresTheRevocationAndDropsTheTabletFromMemory) {
    Fixture f;
    // Two tablets with no revocation time; the reopen below loads both into memory.
    f.sql("INSERT INTO devices VALUES('tab-1','Booth 1','hash','10.0.0.5','\"wifi\"',5,NULL),"
          "('tab-2','Booth 2','hash2','10.0.0.6','\"wifi\"',5,NULL)");
    f.reopen();
    ASSERT_EQ(f.memory().devices.size(), 2u);
    ASSERT_TRUE(revoke_device(*f.state, "tab-1"));
    EXPECT_NE(f.one("SELECT revoked_at_ms FROM devices WHERE device_id='tab-1'"), "NULL");
    EXPECT_EQ(f.one("SELECT revoked_at_ms FROM devices WHERE device_id='tab-2'"), "NULL");
    ASSERT_EQ(f.memory().devices.size(), 1u);
    EXPECT_EQ(f.memory().devices[0].device_id, "tab-2");
    ASSERT_TRUE(revoke_device(*f.state, "nobody")) << "an unknown id is no error";
}

TEST(QueueCommands, DeletingAPhotoRemovesItsPreviewsAndEmptiesEveryRowNamingIt) {
    Fixture f;
    fs::path photo = f.tmp / "photos/Event/a.jpg";
    kestrova::testing::write_text(photo, "jpeg");
    f.store("j1", JobState::Completed, photo.string());
    f.store("j2", JobState::Queued, photo.string());  // a reprint of the same photo
    Job j1 = *job_from_json(f.one("SELECT json FROM jobs WHERE id='j1'"));
    // Both previews are named by j1's hash, read back from its stored row; j2's hash differs ('1'
    // and '2' give 'b' and 'c'), so only j1's previews exist here.
    auto tile = *thumbnail_path(f.state->data_dir, j1.sha256, PreviewSize::Tile);
    auto display = *thumbnail_path(f.state->data_dir, j1.sha256, PreviewSize::Display);
    kestrova::testing::write_text(tile, "t");
    kestrova::testing::write_text(display, "d");
    auto rev = f.state->gallery_rev.load();

    ASSERT_TRUE(delete_gallery_file(*f.state, "j1"));
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_FALSE(fs::exists(tile));
    EXPECT_FALSE(fs::exists(display));
    // Both rows named the photo and both now hold an empty path, which group_concat joins as a
    // lone separator.
    EXPECT_EQ(f.one("SELECT group_concat(file_path, '|') FROM jobs"), "|");
    EXPECT_EQ(f.state->gallery_rev.load(), rev + 1);
    EXPECT_EQ(f.memory().jobs.size(), 2u) << "the queue keeps its jobs";

    // Already gone: still answered, and the revision still moves.
    ASSERT_TRUE(delete_gallery_file(*f.state, "j2"));
    EXPECT_EQ(f.state->gallery_rev.load(), rev + 2);
    // An id with no row is the failure case here, answered with the not-found text.
    auto missing = delete_gallery_file(*f.state, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Foto tidak ditemukan");
}

TEST(QueueCommands, DeletingRemovesOnlyAFileOrALinkNeverAFolder) {
    Fixture f;
    // An empty folder where the photo should be: refused with the system's text, nothing changes.
    fs::path folder = f.tmp / "photos/Event/b.jpg";
    fs::create_directories(folder);
    f.store("j1", JobState::Completed, folder.string());
    auto rev = f.state->gallery_rev.load();
    auto refused = delete_gallery_file(*f.state, "j1");
    ASSERT_FALSE(refused);
    // The refusal carries the operating system's own error text, and the row and the gallery
    // revision stay unchanged.
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(f.one("SELECT file_path FROM jobs WHERE id='j1'"), folder.string());
    EXPECT_EQ(f.state->gallery_rev.load(), rev);

    // A link is removed itself; what it points to stays.
    fs::path target = f.tmp / "elsewhere.jpg";
    kestrova::testing::write_text(target, "jpeg");
    fs::path link = f.tmp / "photos/Event/c.jpg";
    fs::create_symlink(target, link);
    f.store("j2", JobState::Completed, link.string());
    ASSERT_TRUE(delete_gallery_file(*f.state, "j2"));
    // symlink_status checks the link itself, so this passes only if the link is gone while its
    // target still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(f.state->gallery_rev.load(), rev + 1);
}

TEST(QueueCommands, CancelTakesOnlyJobsNotYetHandedOver) {
    Fixture f;
    f.store("q1", JobState::Queued);
    f.store("w1", JobState::WaitingPrinter);
    f.store("s1", JobState::Spooling);
    f.store("a1", JobState::SpoolerAccepted);
    (*f.state->state.lock())->jobs.edit()[1].route_note = "menunggu printer";
    // Index 1 above is w1, the second job stored; giving it a wait note lets the test see which
    // fields cancelling clears.
    for (auto id : {"q1", "w1"}) {
        ASSERT_TRUE(cancel_job(*f.state, id)) << id;
        auto stored = job_from_json(f.one(std::string("SELECT json FROM jobs WHERE id='") + id + "'"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, JobState::Canceled);
        EXPECT_TRUE(stored->finished_at_ms);
        EXPECT_EQ(f.one(std::string("SELECT status FROM report_entries WHERE id='") + id + "'"), "canceled");
    }
    EXPECT_EQ(f.memory().jobs[1].route_note, std::nullopt)
        << "besides state and finish time only the wait note goes: a cancelled job no longer waits";
    // s1 and a1 are already handed over; q1 is now Canceled, and cancelling it again gets the same
    // handed-over refusal, not success.
    for (auto id : {"s1", "a1", "q1"}) {
        auto r = cancel_job(*f.state, id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "Cetakan sudah diserahkan ke printer dan tidak bisa dibatalkan");
    }
    ASSERT_TRUE(clear_finished(*f.state));
    // clear_finished hides the canceled q1, after which cancel_job no longer finds it.
    auto gone = cancel_job(*f.state, "q1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Cetakan tidak ditemukan") << "a cleared job is no longer in the queue";
}

TEST(QueueCommands, ReprintMakesANewJobOfTheStoredPhoto) {
    Fixture f;
    fs::path photo = f.tmp / "photos/Event/a.jpg";
    kestrova::testing::write_text(photo, "jpeg");
    f.store("first", JobState::Completed, photo.string());
    f.store("gone", JobState::Completed, "");
    // The photo's tablet; its job's deviceName names the printer it was placed on.
    ASSERT_TRUE(f.one("UPDATE jobs SET sender_name='Tab Anggrek' WHERE id='first'") == "(none)");

    // 21 is above the allowed 1 to 20, so the range error comes even for an id that does not
    // exist.
    auto range = reprint_job(*f.state, "nope", 21);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), "Jumlah cetak harus 1–20") << "the range is checked before the lookup";
    EXPECT_EQ(reprint_job(*f.state, "nope", 2).error(), "Cetakan tidak ditemukan");
    // "gone" has an empty stored path, which is answered as a photo already deleted from disk.
    EXPECT_EQ(reprint_job(*f.state, "gone", 2).error(), "File foto sudah dihapus dari disk");

    ASSERT_TRUE(reprint_job(*f.state, "first", 3));
    ASSERT_TRUE(reprint_job(*f.state, "first", 1));
    // The reprints are appended after first and gone, so indexes 2 and 3 hold the 3-copy and
    // 1-copy jobs.
    auto jobs = f.memory().jobs;
    ASSERT_EQ(jobs.size(), 4u);
    const Job& a = jobs[2];
    const Job& b = jobs[3];
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.client_job_id, b.client_job_id);
    EXPECT_TRUE(a.client_job_id.starts_with("reprint-"));
    EXPECT_EQ(a.reprint_of, "first");
    EXPECT_EQ(a.copies, 3);
    EXPECT_EQ(a.state, JobState::Queued);
    EXPECT_EQ(a.route_note, "Cetak ulang dari galeri");
    EXPECT_EQ(a.sender_name, "Tab Anggrek") << "the console still names the photo's tablet";
    EXPECT_EQ(f.one("SELECT group_concat(sender_name) FROM jobs WHERE device_id='gallery-reprint'"),
              "Tab Anggrek,Tab Anggrek");
    EXPECT_EQ(a.file_path, photo.string()) << "no copy of the photo";
    EXPECT_TRUE(fs::exists(photo));
    EXPECT_EQ(f.one("SELECT COUNT(*) FROM jobs WHERE device_id='gallery-reprint'"), "2");

    // A reprint of a reprint points to the first photo.
    ASSERT_TRUE(reprint_job(*f.state, a.id, 1));
    EXPECT_EQ(f.memory().jobs.back().reprint_of, "first");

    // A photo stored before the tablets' texts were bounded: its reprint is a
    // new job, queued and stored with the texts cut as a loaded job's are.
    Job old;
    old.id = "long";
    old.client_job_id = "c-long";
    old.state = JobState::Completed;
    old.sha256 = std::string(64, 'b');
    old.file_path = photo.string();
    old.device_name = std::string(50'000, 'd');
    old.event_id = std::string(50'000, 'i');
    old.event_name = std::string(50'000, 'n');
    old.output_intent = std::string(50'000, 'o');
    std::string old_json;
    write_job_json(old, old_json, json::JsonForm::Stored);
    // Stored through the override, this row never enters memory, so the reprint must build its job
    // from the stored JSON.
    f.store("long", JobState::Completed, photo.string(), false, old_json);
    ASSERT_TRUE(reprint_job(*f.state, "long", 1));
    const Job cut = f.memory().jobs.back();
    // Each over-long text is cut to its bound: the device name to 100 characters, the others to
    // their named limits.
    EXPECT_EQ(cut.device_name.size(), 100u);
    EXPECT_EQ(cut.event_id->size(), kMaxEventIdCharacters);
    EXPECT_EQ(cut.event_name->size(), kMaxEventNameCharacters);
    EXPECT_EQ(cut.output_intent.size(), kMaxOutputIntentCharacters);
    EXPECT_LT(std::stoi(f.one("SELECT length(json) FROM jobs WHERE id='" + cut.id + "'")), 4000) << "the new row is short too";
}

// Tidying and photo deletion hold the transition lock while they move or
// remove a photo and point its rows elsewhere. A reprint asked for meanwhile
// must read the row after them, never store the path they took away.
TEST(QueueCommands, AReprintWaitingForATidyOrADeletionReadsTheRowAfterIt) {
    struct Case {
        std::string what;
        bool moves;  // true: the photo moves as tidying moves it; false: it is deleted
    };
    // Each case gets its own Fixture, so no row or file carries over from one case to the next.
    for (const Case& c : {Case{"tidied", true}, Case{"deleted", false}}) {
        Fixture f;
        const fs::path old_place = f.tmp / "old/a.jpg";
        const fs::path new_place = f.tmp / "photos/Event/a.jpg";
        kestrova::testing::write_text(old_place, "jpeg");
        f.store("first", JobState::Completed, old_place.string());

        // The test holds the transition lock as a tidy or deletion would, so the reprint started
        // next must wait for it.
        auto transition = f.state->transition.lock();
        ASSERT_TRUE(transition);
        auto reprint = std::async(std::launch::async, [&] { return reprint_job(*f.state, "first", 1); });
        // Time for a reprint that reads before taking the lock to have read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            // The photo is moved or removed and its rows updated under the database lock, all
            // before the transition lock is released.
            auto db = f.state->db.lock();
            ASSERT_TRUE(db);
            if (c.moves) {
                fs::create_directories(new_place.parent_path());
                fs::rename(old_place, new_place);
                ASSERT_TRUE(repoint_job_files(***db, old_place.string(), new_place.string()));
            } else {
                fs::remove(old_place);
                ASSERT_TRUE(clear_job_file_path(***db, old_place.string()));
            }
        }
        transition->release();

        // The reprint finishes only after the release; a move gives it the new path, a deletion
        // gives the deleted-photo error and no new row.
        auto made = reprint.get();
        if (c.moves) {
            ASSERT_TRUE(made) << c.what << ": " << made.error();
            EXPECT_EQ(f.memory().jobs.back().file_path, new_place.string()) << c.what;
            EXPECT_EQ(f.one("SELECT COUNT(*) FROM jobs WHERE device_id='gallery-reprint' AND file_path='" +
                            new_place.string() + "'"),
                      "1")
                << c.what;
        } else {
            ASSERT_FALSE(made) << c.what;
            EXPECT_EQ(made.error(), "File foto sudah dihapus dari disk") << c.what;
            EXPECT_EQ(f.one("SELECT COUNT(*) FROM jobs WHERE device_id='gallery-reprint'"), "0") << c.what;
        }
    }
}
