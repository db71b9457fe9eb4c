#pragma once
// A real application state in a temporary folder, with helpers to store job
// rows the way the intake does.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "proto/job.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace kestrova::testing {

struct PhotosFixture {
    TempDir tmp;
    std::unique_ptr<AppState> state;
    std::int64_t clock = 1'000;  // updated_at_ms of the next stored row

    PhotosFixture() {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        if (!st) throw std::runtime_error(st.error());
        state = std::move(*st);
    }

    std::filesystem::path root() const { return state->photo_root; }

    static Job job(const std::string& id, JobState s = JobState::Completed, std::int64_t created = 1'700'000'000'000) {
        Job j;
        j.id = id;
        j.client_job_id = "client-" + id;
        j.device_name = "Booth A";
        j.state = s;
        j.mime = "image/jpeg";
        j.sha256 = std::string(64, 'a');
        j.output_intent = "print";
        j.created_at_ms = created;
        return j;
    }

    // Stores the job's row (its file_path as the column) and keeps it in the
    // in-memory queue too when `queued`.
    void store(const Job& j, bool queued = false) {
        std::string json;
        write_job_json(j, json, json::JsonForm::Stored);
        store_raw(j.id, json, j.file_path);
        if (queued) (*state->state.lock())->jobs.push_back(j);
    }
    void store_raw(const std::string& id, const std::string& json, const std::string& file_path) {
        auto db = state->db.lock();
        ASSERT_TRUE(db.has_value());
        auto r = (**db)->run(
            "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'dev',?2,?3,?4,?5)",
            id, "client-" + id, json, file_path, clock++);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    void sql(const std::string& text) {
        auto db = state->db.lock();
        auto r = (**db)->exec(text);
        ASSERT_TRUE(r.has_value()) << r.error() << " in " << text;
    }
    std::string one(const std::string& text) {
        auto db = state->db.lock();
        auto st = (**db)->prepare(text);
        EXPECT_TRUE(st.has_value()) << text;
        if (!st) return {};
        auto row = st->step();
        if (!row || !*row) return "(none)";
        return st->is_null(0) ? "NULL" : st->text(0);
    }
};

}  // namespace kestrova::testing
