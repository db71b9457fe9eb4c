/*
 * Gives each print test a fresh application state in a temporary directory. The backend is
 * replaced by a ScriptedBackend that answers from fields the test fills in and records each call.
 * PrintRoadTest's helpers write a job to storage and to the in-memory list, set roles and sharing
 * under the memory lock, and read jobs back as copies. hand_over_queued drives one job through
 * scheduler_tick and then print_thread on the calling thread. binding() and photo_geometry() build
 * 4x6 role bindings without a printer, and OnePageRenderer supplies a fixed PDF in place of a
 * rendered photo.
 */
#pragma once
// A fresh application state with a scripted print backend, for the tests of
// the print scheduler, the print thread and the result watchers. Jobs are stored
// as the intake stores them (row, report entry) and put in memory.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/time.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/print_thread.h"
#include "print/cups_backend.h"
#include "print/print_backend.h"
#include "state/app_state.h"
#include "state/job_rows.h"
#include "reports/report_store.h"
#include "support/temp_dir.h"

namespace kestrova::testing {

// Answers print and status calls from a script and counts them.
class ScriptedBackend final : public PrintBackend {
public:
    bool is_mock() const override { return true; }
    std::optional<std::string> platform_notice() const override { return std::nullopt; }
    std::expected<std::vector<QueueInfo>, PrintError> list_queues() override { return std::vector<QueueInfo>{}; }
    // Binding through this backend always fails; bindings come from binding() below instead.
    std::expected<RoleBinding, PrintError> apply_paper_size(Role, const std::string&) override {
        return std::unexpected(PrintError::make(kPanelFailed, "scripted"));
    }
    // Succeeds with an empty optional, meaning no printer was chosen.
    std::expected<std::optional<RoleBinding>, PrintError> choose_printer(Role,
                                                                         const std::optional<RoleBinding>&) override {
        return std::optional<RoleBinding>{};
    }
    // Returns the binding unchanged, so a re-check never alters its health.
    std::expected<RoleBinding, PrintError> refresh_binding(const RoleBinding& b) override { return b; }
    // Returns the same attention for every queue. It is read under the mutex because a test may
    // set it while another thread probes.
    std::optional<PrinterAttention> printer_attention(const RoleBinding&) override {
        std::lock_guard g(mutex);
        return attention;
    }
    std::expected<PrintOutcome, PrintError> print_job(const RoleBinding& b, const Job& job,
                                                      const HandoverHooks& = {}) override {
        // The hook runs before the lock is taken, so it may lock mutex or change fields itself
        // without deadlocking.
        if (while_printing) while_printing();  // set before the first hand-over
        std::lock_guard g(mutex);
        printed.push_back(job.id);
        if (print_result) return *print_result;
        PrintOutcome o;
        // Without a scripted result, the ticket is 100 plus the number of prints so far: the first
        // print gets 101 and the second 102.
        o.spooler_ticket = std::to_string(100 + printed.size());
        o.printed_device_name = b.device_name;
        o.printed_geometry = b.geometry;
        o.print_report = PrintReport{};
        o.print_report->pages = 1;
        return o;
    }
    // Each query is logged as queue/ticket. A ticket with no scripted status stays pending.
    std::expected<SpoolerStatus, PrintError> spooler_job_status(const std::string& queue, const std::string& ticket,
                                                                const std::string& = {}) override {
        std::lock_guard g(mutex);
        asked.push_back(queue + "/" + ticket);
        auto it = statuses.find(ticket);
        if (it == statuses.end()) return SpoolerStatus::pending();
        return it->second;
    }
    std::expected<void, std::string> withdraw_sheet(const std::string& ticket) override {
        std::lock_guard g(mutex);
        withdrawn.push_back(ticket);
        if (withdraw_result) return *withdraw_result;
        return {};
    }
    // Without a scripted result, calibration fails with kRenderFailed, which the console reasons
    // test maps to PrintFailed.
    std::expected<PrintOutcome, PrintError> print_calibration_sheet(const RoleBinding&) override {
        std::lock_guard g(mutex);
        if (calibration_result) return *calibration_result;
        return std::unexpected(PrintError::make(kRenderFailed, "scripted"));
    }

    // Taken by each override around its reads and writes of the fields below, but not around the
    // while_printing call.
    std::mutex mutex;
    // When set, every print_job returns it; when unset, a one-page success is generated.
    std::optional<std::expected<PrintOutcome, PrintError>> print_result;
    std::optional<std::expected<PrintOutcome, PrintError>> calibration_result;
    std::map<std::string, std::expected<SpoolerStatus, PrintError>> statuses;  // by ticket
    // Job ids in the order print_job was called.
    std::vector<std::string> printed;
    // One queue/ticket entry per status query, in order.
    std::vector<std::string> asked;
    std::vector<std::string> withdrawn;                                // tickets asked to be cancelled
    std::optional<std::expected<void, std::string>> withdraw_result;  // their answer; confirmed when none
    std::optional<PrinterAttention> attention;  // what the attention probe finds on every queue
    std::function<void()> while_printing;       // runs inside each print call, before its answer
};

// A one-page document in place of a rendered photo.
class OnePageRenderer : public SheetRenderer {
public:
    // The same minimal PDF with an empty report for every job.
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding&, const Job&) override {
        RenderedSheet s;
        s.document = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";
        s.format = "application/pdf";
        s.report = PrintReport{};
        return s;
    }
    // Calibration renders just like an empty Job.
    std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding& b) override {
        return render_job(b, Job{});
    }
};

// Both forms start with 101.6 x 152.4, the 4x6 size in millimetres that binding() labels. They
// differ in the flag and in the four values after the first two.
inline Geometry photo_geometry(bool borderless = true) {
    return borderless ? Geometry{101.6, 152.4, 101.6, 152.4, 0, 0, 300, 300, true}
                      : Geometry{101.6, 152.4, 95.2, 146.0, 3.2, 3.2, 300, 300, false};
}

// The display name is the queue plus " Printer", so Photo_A gives "Photo_A Printer", the prefix in
// the console test's expected texts. settings is an empty JSON object, and health defaults to ok.
inline RoleBinding binding(Role role, std::string queue, RoleHealth health = RoleHealth::ok()) {
    RoleBinding b;
    b.role = role;
    b.device_name = queue;
    b.display_name = queue + " Printer";
    b.paper_label = "4x6";
    b.geometry = photo_geometry();
    b.health = std::move(health);
    b.settings = "{}";
    return b;
}

class PrintRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state opens with a CUPS backend that is then replaced, so backend calls after SetUp
        // go to the scripted one unless a subclass replaces it again.
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st.has_value()) << st.error();
        // Shared because scheduler_tick and each PrintTask receive the state.
        state = std::shared_ptr<AppState>(std::move(*st));
        backend = std::make_shared<ScriptedBackend>();
        state->print_backend = backend;
    }

    // Stores a job (row and report entry) and puts it at the front of the list.
    void add_job(const Job& j) {
        // Writes the row, then the report entry and file_path under the database lock. That lock
        // is released before the memory lock is taken, and the job goes in at the front, so the
        // newest is first.
        insert_job_row(*state, j);
        {
            auto db = state->db.lock();
            ASSERT_TRUE(upsert_report_entry(***db, state->report_session_id, j).has_value());
            ASSERT_TRUE((**db)->run("UPDATE jobs SET file_path=?1 WHERE id=?2", j.file_path, j.id).has_value());
        }
        auto mem = state->state.lock();
        (*mem)->jobs.edit().insert((*mem)->jobs.begin(), j);
    }

    // A queued job placed by the scheduler's tick and handed over by its
    // print thread: the job as it is then.
    Job hand_over_queued(const std::string& id) {
        // The tick must produce exactly one task. Running it here, on this thread, means the
        // returned copy shows the job after the whole hand-over.
        add_job(make_job(id, JobState::Queued, static_cast<std::int64_t>(now_ms())));
        std::vector<PrintTask> tasks;
        auto ticked = scheduler_tick(state, [&](PrintTask t) {
            tasks.push_back(std::move(t));
            return true;
        });
        EXPECT_TRUE(ticked) << ticked.error();
        EXPECT_EQ(tasks.size(), 1u);
        for (auto& t : tasks) print_thread(std::move(t));
        return *memory_job(id);
    }

    // Replaces every role at once; sharing defaults to on.
    void set_roles(std::vector<RoleBinding> roles, bool overflow = true) {
        auto mem = state->state.lock();
        (*mem)->roles = std::move(roles);
        (*mem)->overflow = overflow;
    }

    // Returns a copy of the first job with this id, or nullopt if there is none; the lock is
    // released on return.
    std::optional<Job> memory_job(const std::string& id) {
        auto mem = state->state.lock();
        for (const auto& j : (*mem)->jobs)
            if (j.id == id) return j;
        return std::nullopt;
    }
    // Both return copies taken under the memory lock.
    std::vector<Job> memory_jobs() { return (*state->state.lock())->jobs; }
    std::vector<std::string> warnings() { return (*state->state.lock())->warnings; }

    TempDir tmp;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ScriptedBackend> backend;
};

}  // namespace kestrova::testing
