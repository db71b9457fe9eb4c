// The result watcher: which answer of the print system ends an accepted
// sheet how, and when; the "[PRINT RESULT]" record; the printer's pace.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/time.h"
#include "state/lanes.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/readiness.h"
#include "pipeline/result_watcher.h"
#include "state/job_store.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

class ResultWatcher : public PrintRoadTest {
protected:
    // An accepted sheet on `role`, accepted `ago` ms before now; `withdrawn`:
    // the CUPS job its row names as cancelled by the assistant.
    Job accepted(const std::string& id, std::int64_t ago, Role role = Role::Main,
                 std::optional<std::string> withdrawn = std::nullopt) {
        const auto now = static_cast<std::int64_t>(now_ms());
        Job j = make_job(id, JobState::SpoolerAccepted, now - ago - 1000);
        j.role = role;
        j.spooler_ticket = "t-" + id;
        j.printed_device_name = "Photo";
        j.printed_geometry = photo_geometry();
        j.finished_at_ms = now - ago;
        j.withdrawn_ticket = std::move(withdrawn);
        add_job(j);
        return j;
    }
    std::string log() {
        std::ifstream in(state->data_dir / "logs" / "print-jobs.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

}  // namespace

TEST_F(ResultWatcher, AnswersAndWaitingTimesDecideTheFinalState) {
    const std::string gone =
        "Cetakan sudah tidak ada di antrean printer komputer, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum "
        "mencetak ulang.";
    const std::string silent = "Printer tidak melaporkan hasil cetakan ini. Periksa keluaran printer.";
    // `silent`: how long CUPS has already left this sheet unanswered, when it has.
    struct Case {
        const char* id;
        std::expected<SpoolerStatus, PrintError> answer;
        std::int64_t ago;
        JobState state;
        std::optional<std::string> error;
        std::optional<std::int64_t> silent = std::nullopt;
    } cases[] = {
        {"pending", SpoolerStatus::pending(), 3'600'000, JobState::SpoolerAccepted, {}},
        {"completed", SpoolerStatus::completed(), 1000, JobState::Completed, {}},
        {"canceled", SpoolerStatus::canceled(), 1000, JobState::Canceled, "Cetakan dibatalkan"},
        {"aborted", SpoolerStatus::failed(), 1000, JobState::UnknownAfterSend, "Printer membatalkan cetakan ini"},
        {"gone-early", SpoolerStatus::gone(), 18'000, JobState::SpoolerAccepted, {}},
        {"gone", SpoolerStatus::gone(), 20'000, JobState::UnknownAfterSend, gone},
        {"forgotten", SpoolerStatus::forgotten(), 1000, JobState::UnknownAfterSend, kSpoolerForgotMessage},
        // The ten minutes count CUPS's silence, not the sheet's age.
        {"old-sheet-first-silence", SpoolerStatus::no_answer(), 3'600'000, JobState::SpoolerAccepted, {}},
        {"silent-early", SpoolerStatus::no_answer(), 3'600'000, JobState::SpoolerAccepted, {}, 598'000},
        {"silent", SpoolerStatus::no_answer(), 1000, JobState::UnknownAfterSend, silent, 600'001},
        {"error-is-silence", std::unexpected(PrintError::make(kExecFailed, "x")), 1000, JobState::UnknownAfterSend,
         silent, 600'001},
        {"silence-ended", SpoolerStatus::pending(), 3'600'000, JobState::SpoolerAccepted, {}, 600'001},
    };
    const auto now = static_cast<std::int64_t>(now_ms());
    for (const auto& c : cases) {
        accepted(c.id, c.ago);
        backend->statuses.emplace(std::string("t-") + c.id, c.answer);
        if (c.silent) (*state->lanes.lock())->silent_since[c.id] = now - *c.silent;
    }
    result_watcher_pass(*state, Role::Main);
    for (const auto& c : cases) {
        EXPECT_EQ(memory_job(c.id)->state, c.state) << c.id;
        EXPECT_EQ(memory_job(c.id)->error, c.error) << c.id;
        EXPECT_EQ(stored_job(*state, c.id).state, c.state) << c.id;
    }
    EXPECT_NE(log().find("[PRINT RESULT] job canceled · client client-canceled · Canceled · Cetakan dibatalkan\n"),
              std::string::npos);
    EXPECT_NE(log().find("[PRINT RESULT] job completed · client client-completed · Completed\n"), std::string::npos);
    EXPECT_EQ(log().find("job pending"), std::string::npos);
    auto lanes = state->lanes.lock();
    EXPECT_EQ((*lanes)->silent_since.count("silence-ended"), 0u) << "an answer ends the silence";
    EXPECT_EQ((*lanes)->silent_since.count("old-sheet-first-silence"), 1u);
    EXPECT_EQ((*lanes)->silent_since.count("silent"), 0u) << "a final job is no longer followed";
}

// A sheet CUPS holds with its document stays accepted and tells the operator
// how to release it (or, held though nobody asked, that it may already have
// printed), until CUPS lets it go on; one whose CUPS job holds no document
// can never print: the photo waits to be handed over again at once, its row
// written before the cancel goes out, whatever the cancel answers.
TEST_F(ResultWatcher, AHeldSheetIsToldAndAnEmptyOneIsHandedOverAgain) {
    accepted("held", 1000);
    accepted("unasked", 1000);
    accepted("lost", 1000);
    backend->statuses.emplace("t-held", SpoolerStatus::held(17));
    backend->statuses.emplace("t-unasked", SpoolerStatus::held_unasked(18));
    backend->statuses.emplace("t-lost", SpoolerStatus::empty());
    backend->withdraw_result = std::unexpected(std::string("CUPS does not answer"));
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(memory_job("held")->state, JobState::SpoolerAccepted);
    EXPECT_EQ(memory_job("held")->error, SpoolerStatus::held(17).message);
    EXPECT_NE(SpoolerStatus::held(17).message.find("lp -i 17 -H resume"), std::string::npos);
    EXPECT_EQ(stored_job(*state, "held").error, SpoolerStatus::held(17).message);
    EXPECT_EQ(memory_job("unasked")->error, SpoolerStatus::held_unasked(18).message);
    EXPECT_NE(SpoolerStatus::held_unasked(18).message.find("mungkin sudah keluar"), std::string::npos);
    EXPECT_TRUE(is_held_note(SpoolerStatus::held_unasked(18).message));

    backend->statuses.insert_or_assign("t-held", SpoolerStatus::completed());
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(memory_job("held")->state, JobState::Completed);
    EXPECT_EQ(memory_job("held")->error, std::nullopt);
    const Job again = *memory_job("lost");
    EXPECT_EQ(again.state, JobState::WaitingPrinter);
    EXPECT_EQ(again.spooler_ticket, std::nullopt);
    EXPECT_EQ(again.printed_device_name, std::nullopt);
    EXPECT_EQ(again.finished_at_ms, std::nullopt);
    EXPECT_EQ(stored_job(*state, "lost").state, JobState::WaitingPrinter);
    EXPECT_EQ(backend->withdrawn, (std::vector<std::string>{"t-lost"}));
    EXPECT_NE(log().find("CUPS job t-lost held no document"), std::string::npos);
}

// A cancelled CUPS job is the assistant's own only when the job's row names
// it as withdrawn: that photo goes again (its job is already cancelled);
// any other cancel is the operator's, never undone. A sheet told it may
// already have come out is never told cancelled, and the stored row keeps
// having been told so.
TEST_F(ResultWatcher, ACancelIsTheAssistantsOwnOnlyWhenTheRowNamesIt) {
    accepted("own", 1000, Role::Main, "t-own");
    accepted("earlier", 1000, Role::Main, "t-an-earlier-sheet");
    accepted("operator", 1000);
    accepted("unasked", 1000);
    backend->statuses.emplace("t-unasked", SpoolerStatus::held_unasked(18));
    result_watcher_pass(*state, Role::Main);
    ASSERT_EQ(memory_job("unasked")->error, SpoolerStatus::held_unasked(18).message);

    for (const char* id : {"own", "earlier", "operator", "unasked"})
        backend->statuses.insert_or_assign(std::string("t-") + id, SpoolerStatus::canceled());
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(memory_job("own")->state, JobState::WaitingPrinter);
    EXPECT_EQ(memory_job("own")->spooler_ticket, std::nullopt);
    EXPECT_TRUE(backend->withdrawn.empty()) << "an own cancel already carried out is not sent again";
    EXPECT_EQ(memory_job("earlier")->state, JobState::Canceled);
    EXPECT_EQ(memory_job("operator")->state, JobState::Canceled);
    EXPECT_EQ(memory_job("operator")->error, std::string(kCanceledMessage));
    EXPECT_EQ(memory_job("unasked")->state, JobState::UnknownAfterSend);
    EXPECT_EQ(memory_job("unasked")->error, std::string(kCanceledMayHavePrintedMessage));
    auto db = state->db.lock();
    auto stored = load_job(***db, "unasked");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state, JobState::UnknownAfterSend);
    EXPECT_TRUE((*stored)->may_have_printed);
    auto own_row = load_job(***db, "own");
    ASSERT_TRUE(own_row && *own_row);
    EXPECT_EQ((*own_row)->withdrawn_ticket, std::optional<std::string>("t-own"));
}

TEST_F(ResultWatcher, EachWatcherAsksOnlyAboutItsOwnRoleAndFollowableJobs) {
    accepted("mine", 1000, Role::Main);
    accepted("other", 1000, Role::Second);
    Job no_ticket = make_job("no-ticket", JobState::SpoolerAccepted);
    no_ticket.printed_device_name = "Photo";
    no_ticket.printed_geometry = photo_geometry();
    add_job(no_ticket);
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(backend->asked, std::vector<std::string>{"Photo/t-mine"});
}

TEST_F(ResultWatcher, ACompletedSheetFeedsThePaceOfItsPrinter) {
    Job job = accepted("j", 40'000);
    job.copies = 2;
    {
        auto mem = state->state.lock();
        (*mem)->jobs.edit()[0].copies = 2;
    }
    (*state->lanes.lock())->accepted_at["j"] = *job.finished_at_ms;
    backend->statuses.emplace("t-j", SpoolerStatus::completed());
    result_watcher_pass(*state, Role::Main);
    auto m = lane_metrics(**state->lanes.lock(), Role::Main);
    EXPECT_EQ(m.samples, 1u);
    ASSERT_TRUE(m.sheet_ms);
    EXPECT_GE(*m.sheet_ms, 20'000);  // 40 s for two copies on an idle printer
    EXPECT_LT(*m.sheet_ms, 20'500);
}

TEST_F(ResultWatcher, ATimeTheQueueHeldAStoppedJobIsAStopForThePace) {
    // Sheet "stopped" was accepted 620 s ago and CUPS stopped it while its
    // queue went on; the attention probe saw it held, then saw it go again
    // once restarted, and it completed.
    set_roles({binding(Role::Main, "Photo")});
    accepted("stopped", 620'000);
    (*state->lanes.lock())->accepted_at["stopped"] = static_cast<std::int64_t>(now_ms()) - 620'000;
    backend->attention = attention_stopped_jobs({12}, StoppedJobRoute::Here);
    attention_pass(*state);
    result_watcher_pass(*state, Role::Main);
    backend->attention.reset();
    attention_pass(*state);
    backend->statuses.emplace("t-stopped", SpoolerStatus::completed());
    result_watcher_pass(*state, Role::Main);
    ASSERT_EQ(memory_job("stopped")->state, JobState::Completed);

    auto lanes = state->lanes.lock();
    EXPECT_EQ(lane_metrics(**lanes, Role::Main).samples, 0u) << "the stop is no sheet's time";
    // Seven sheets handed over a second after it, 8 s each: the pace is theirs.
    const std::int64_t end = (*lanes)->last_finish_ms[0];
    for (int k = 1; k <= 7; ++k) {
        Job j = make_job("next-" + std::to_string(k), JobState::Completed);
        j.printed_device_name = "Photo";
        j.finished_at_ms = end + 1000 + 8000 * k;
        (*lanes)->accepted_at[j.id] = end + 1000;
        record_pace_sample(**lanes, j);
    }
    auto pace = lane_metrics(**lanes, Role::Main);
    EXPECT_EQ(pace.samples, 7u);
    EXPECT_EQ(pace.sheet_ms, 8000);
}

TEST(PaceSample, TimedFromTheLaterOfAcceptanceAndThePreviousFinishPerCopy) {
    LaneState lanes;
    auto finish = [&](const char* id, JobState state, std::int64_t accepted, std::int64_t finished, int copies = 1,
                      Role role = Role::Main) {
        Job j = make_job(id, state);
        j.role = role;
        j.copies = copies;
        j.finished_at_ms = finished;
        if (accepted >= 0) lanes.accepted_at[id] = accepted;
        record_pace_sample(lanes, j);
    };

    finish("a", JobState::Completed, 1'000, 41'000, 2);  // idle before: 40 s / 2
    EXPECT_EQ(lanes.sheet_durations[0], (std::deque<std::int64_t>{20'000}));
    finish("b", JobState::Completed, 30'000, 51'000);  // waited behind a: timed from 41 s
    EXPECT_EQ(lanes.sheet_durations[0].back(), 10'000);
    finish("c", JobState::Canceled, 52'000, 60'000);  // moves the last finish, no sample
    EXPECT_EQ(lanes.sheet_durations[0].size(), 2u);
    EXPECT_EQ(lanes.last_finish_ms[0], 60'000);
    finish("d", JobState::Completed, -1, 70'000);  // accepted before this run
    EXPECT_EQ(lanes.last_finish_ms[0], 60'000);
    EXPECT_EQ(lanes.sheet_durations[0].size(), 2u);
    finish("e", JobState::Completed, 70'000, 65'000, 1, Role::Second);  // a clock step back gives no sample
    EXPECT_TRUE(lanes.sheet_durations[1].empty());

    for (int i = 1; i <= 9; ++i)
        finish("n", JobState::Completed, 100'000 * i, 100'000 * i + i * 1000);
    EXPECT_EQ(lanes.sheet_durations[0].size(), 8u);
    EXPECT_EQ(lanes.sheet_durations[0].front(), 2000);
    EXPECT_EQ(lanes.sheet_durations[0].back(), 9000);
    EXPECT_TRUE(lanes.accepted_at.empty());
}

TEST(PaceSample, ASheetWhoseTimeSpansAStopOfItsQueueIsNotCounted) {
    // Sheets on "Photo" timed from 10 s to 20 s; the probe looked at the
    // queues at the times given, finding them stopped or going.
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, bool, std::int64_t>> looks;  // queue, stopped, at
        bool counted;
    } cases[] = {
        {"never stopped", {{"Photo", false, 12'000}}, true},
        {"stopped and going again before the sheet", {{"Photo", true, 6'000}, {"Photo", false, 8'000}}, true},
        {"paused while it printed", {{"Photo", false, 11'000}, {"Photo", true, 13'000}, {"Photo", false, 15'000}},
         false},
        {"still stopped when the sheet was accepted", {{"Photo", true, 9'000}, {"Photo", false, 11'000}}, false},
        {"stopped at the end", {{"Photo", true, 19'000}}, false},
        {"another queue stopped", {{"Strip", true, 15'000}}, true},
    };
    for (const auto& c : cases) {
        LaneState lanes;
        for (const auto& [queue, stopped, at] : c.looks) note_queue_stop(lanes, queue, stopped, at);
        Job j = make_job("a", JobState::Completed);
        j.printed_device_name = "Photo";
        j.finished_at_ms = 20'000;
        lanes.accepted_at["a"] = 10'000;
        record_pace_sample(lanes, j);
        EXPECT_EQ(lanes.sheet_durations[0].size(), c.counted ? 1u : 0u) << c.what;
        EXPECT_EQ(lanes.last_finish_ms[0], 20'000) << c.what;  // the next sheet is timed from here either way
    }
}
