// The print line when CUPS itself crashes (SIGKILL, as a power cut does)
// under Debian's default cupsd.conf: CUPS writes its jobs down up to 30 s
// after a change, so once started again it has forgotten the jobs it had
// just accepted and gives their numbers to the next ones.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/print_thread.h"
#include "pipeline/readiness.h"
#include "pipeline/result_watcher.h"
#include "print/cups_backend.h"
#include "state/job_store.h"
#include "support/cupsd.h"
#include "support/make_job.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

class CupsCrash : public PrintRoadTest {
protected:
    void SetUp() override {
        PrintRoadTest::SetUp();
        if (const char* was = std::getenv("CUPS_SERVER")) previous_server_ = was;
        auto started = Cupsd::start({.write_at_once = false});
        ASSERT_TRUE(started) << started.error();
        cups_ = std::move(*started);
        cupsSetServer(cups_->server().c_str());
        auto cups_backend = std::make_shared<CupsBackend>();
        cups_backend->set_sheet_renderer(std::make_shared<OnePageRenderer>());
        state->print_backend = cups_backend;
        (*state->state.lock())->server.serving = true;
    }
    void TearDown() override {
        cups_.reset();
        // Later suites of this process use the scheduler they started.
        if (previous_server_) {
            ::setenv("CUPS_SERVER", previous_server_->c_str(), 1);
            cupsSetServer(previous_server_->c_str());
        } else {
            ::unsetenv("CUPS_SERVER");
            cupsSetServer(nullptr);
        }
    }

    // The result watcher's passes until every job named is final, at most a minute.
    void follow_to_the_end(const std::vector<std::string>& ids) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        auto all_final = [&] {
            for (const auto& id : ids)
                if (!is_terminal(memory_job(id)->state)) return false;
            return true;
        };
        while (!all_final() && std::chrono::steady_clock::now() < end) {
            result_watcher_pass(*state, Role::Main);
            std::this_thread::sleep_for(100ms);
        }
    }

    std::unique_ptr<Cupsd> cups_;
    std::optional<std::string> previous_server_;
};

}  // namespace

// A sheet CUPS accepted and then forgot in its crash is never followed to
// the end of the job CUPS gave its number to: it is told as CUPS forgetting
// it, while the new job's photo is followed to its own end.
TEST_F(CupsCrash, ASheetCupsForgotIsNeverFollowedToTheJobThatGotItsNumber) {
    const std::string queue = cups_->unique_name("Photo");
    ASSERT_TRUE(cups_->add_queue({.name = queue}));
    // A clean stop writes the queue down, as a real one is long before a crash.
    cups_->stop();
    ASSERT_TRUE(cups_->start_again());
    auto bound = state->print_backend->apply_paper_size(Role::Main, queue);
    ASSERT_TRUE(bound) << bound.error().text();
    set_roles({*bound});
    attention_pass(*state);

    const Job forgotten = hand_over_queued("forgotten-" + queue);
    ASSERT_EQ(forgotten.state, JobState::SpoolerAccepted) << forgotten.error.value_or("");
    cups_->kill();
    // The killed scheduler's filters may still hold its port for a moment.
    std::expected<void, std::string> again = std::unexpected(std::string("not started"));
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !(again = cups_->start_again()) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(again) << again.error();

    const Job next = hand_over_queued("next-" + queue);
    ASSERT_EQ(next.state, JobState::SpoolerAccepted) << next.error.value_or("");
    ASSERT_EQ(next.spooler_ticket, forgotten.spooler_ticket) << "CUPS gave the forgotten job's number to the next one";

    follow_to_the_end({forgotten.id, next.id});
    const Job old_end = *memory_job(forgotten.id);
    EXPECT_EQ(old_end.state, JobState::UnknownAfterSend);
    EXPECT_EQ(old_end.error, std::string(kSpoolerForgotMessage));
    EXPECT_EQ(memory_job(next.id)->state, JobState::Completed) << memory_job(next.id)->error.value_or("");
    EXPECT_EQ(cups_->sheets_printed(next.id), 1);
}
