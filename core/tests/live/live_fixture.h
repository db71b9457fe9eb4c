/*
 * Gives each live-screen test a fresh AppState opened on a temporary directory, with data and
 * photos under tmp_, plus helpers that run raw SQL, read one text value and copy out the screen's
 * live status. Each helper dereferences state_, so SetUp must have succeeded first.
 */
#pragma once
// A real state on a temporary database for the live-screen tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "print/cups_backend.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace kestrova::testing {

class LiveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        state_ = std::shared_ptr<AppState>(std::move(*st));
    }

    // Runs one statement with text arguments.
    void sql(const std::string& statement, const std::string& a = {}, const std::string& b = {}) {
        auto db = state_->db.lock();
        ASSERT_TRUE(db);
        auto r = (**db)->run(statement, a, b);
        ASSERT_TRUE(r) << r.error();
    }
    std::string text(const std::string& query, const std::string& a = {}) {
        auto db = state_->db.lock();
        auto st = (**db)->prepare(query);
        if (!st) return "error: " + st.error();
        st->bind(1, a);
        auto row = st->step();
        return row && *row ? st->text(0) : std::string("<none>");
    }
    std::optional<LiveStatus> live() { return (*state_->state.lock())->live; }

    TempDir tmp_;
    // Declared after tmp_, so it is destroyed first and the state is closed before the temporary
    // directory goes away.
    std::shared_ptr<AppState> state_;
};

}  // namespace kestrova::testing
