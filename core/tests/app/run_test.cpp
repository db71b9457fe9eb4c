#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "app/run.h"
#include "commands/commands_fixture.h"
#include "state/instance_lock.h"
#include "state/meta_store.h"
#include "support/temp_dir.h"

using namespace kestrova;
namespace fs = std::filesystem;

TEST(PhotoRoot, HomeFromTheEnvironmentElseFromTheUserDatabase) {
    const char* saved = std::getenv("HOME");
    std::string keep = saved ? saved : "";

    setenv("HOME", "/srv/booth", 1);
    EXPECT_EQ(choose_photo_root("/data"), std::filesystem::path("/srv/booth/Kestrova"));

    unsetenv("HOME");
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(choose_photo_root("/data"), std::filesystem::path(pw->pw_dir) / "Kestrova")
        << "without HOME, the home folder recorded for the user";

    if (saved) setenv("HOME", keep.c_str(), 1);
}

// The question a second start asks before it builds a window: whether another
// holder has the data folder's lock and whether it is stopping, without
// taking the lock for longer.
TEST(InstanceState, RunningOrStoppingOnlyWhileTheLockIsHeldAndAskingLeavesItFree) {
    kestrova::testing::TempDir dir;
    EXPECT_EQ(instance_state(dir / "absent"), InstanceState::None) << "no data folder yet";
    EXPECT_EQ(instance_state(dir.path()), InstanceState::None) << "no lock file yet";
    EXPECT_FALSE(std::filesystem::exists(dir / "assistant.lock")) << "asking creates nothing";

    int holder = ::open((dir / "assistant.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0);
    mark_instance_stopping(holder);
    EXPECT_EQ(instance_state(dir.path()), InstanceState::None) << "a lock file nobody holds, whatever it says";
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << "asking left the lock taken";
    mark_instance_running(holder);

    EXPECT_EQ(instance_state(dir.path()), InstanceState::Running);
    EXPECT_EQ(instance_state(dir.path()), InstanceState::Running) << "asking again";
    mark_instance_stopping(holder);
    EXPECT_EQ(instance_state(dir.path()), InstanceState::Stopping);
    ::close(holder);
    EXPECT_EQ(instance_state(dir.path()), InstanceState::None) << "released when the holder ends";
}

// Closing the window, Ctrl-C and SIGTERM all end in the exit hook. After it
// the database file alone, copied without its log, holds every table and
// row, and the lock stays held so that nothing lands in the log afterwards.
TEST(AppExit, TheDatabaseFileAloneHoldsEverythingAfterAStop) {
    kestrova::testing::Commands c;
    AppState& state = *c.state;
    ASSERT_TRUE(with_database(state, [](Database& db) { return upsert_meta(db, "auto_print", "0"); }));
    const fs::path copy = c.tmp / "copy.sqlite3";
    {
        auto held = on_app_exit(c.app);
        ASSERT_TRUE(held) << "the database lock, held until the process ends";
        fs::copy_file(c.tmp / "data/assistant.sqlite3", copy);
    }
    auto db = Database::open(copy);
    ASSERT_TRUE(db) << db.error();
    auto one = [&](const std::string& sql) {
        auto st = (*db)->prepare(sql);
        EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error());
        if (!st) return std::string("(error)");
        auto row = st->step();
        return row && *row ? st->text(0) : std::string("(none)");
    };
    EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                  "('meta','roles','devices','jobs','report_sessions','report_entries')"),
              "6");
    EXPECT_EQ(one("SELECT value FROM meta WHERE key='auto_print'"), "0");
    EXPECT_EQ(one("SELECT status FROM report_sessions WHERE id='" + state.report_session_id + "'"), "closed");
}
