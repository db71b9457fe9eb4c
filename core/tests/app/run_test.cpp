#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/run.h"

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
