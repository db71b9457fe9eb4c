#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "app/run.h"
#include "support/temp_dir.h"

using namespace kestrova;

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
// holder has the data folder's lock, without taking it for longer.
TEST(InstanceRunning, OnlyWhileTheLockIsHeldAndAskingLeavesItFree) {
    kestrova::testing::TempDir dir;
    EXPECT_FALSE(instance_running(dir / "absent")) << "no data folder yet";
    EXPECT_FALSE(instance_running(dir.path())) << "no lock file yet";
    EXPECT_FALSE(std::filesystem::exists(dir / "assistant.lock")) << "asking creates nothing";

    int holder = ::open((dir / "assistant.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0);
    EXPECT_FALSE(instance_running(dir.path())) << "a lock file nobody holds";
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << "asking left the lock taken";

    EXPECT_TRUE(instance_running(dir.path()));
    EXPECT_TRUE(instance_running(dir.path())) << "asking again";
    ::close(holder);
    EXPECT_FALSE(instance_running(dir.path())) << "released when the holder ends";
}
