/*
 * Checks replace_prefixed_warning: it removes every warning starting with the prefix and keeps the
 * others in order. A given text is appended at the end as prefix plus text, which is why "Lain"
 * moves first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/warnings.h"

using namespace kestrova;
using ::testing::ElementsAre;

TEST(PrefixedWarning, ReplacesEveryWarningOfItsPrefixAndKeepsTheOthersInOrder) {
    std::vector<std::string> w{"Server lokal: a", "Penyimpanan antrean: x", "Server lokal: b", "Lain"};
    replace_prefixed_warning(w, "Server lokal: ", std::nullopt);
    EXPECT_THAT(w, ElementsAre("Penyimpanan antrean: x", "Lain"));

    replace_prefixed_warning(w, "Server lokal: ", "Port 47115 belum tersedia.");
    replace_prefixed_warning(w, "Penyimpanan antrean: ", "y");
    EXPECT_THAT(w, ElementsAre("Lain", "Server lokal: Port 47115 belum tersedia.", "Penyimpanan antrean: y"));
}
