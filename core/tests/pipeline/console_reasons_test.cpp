// What the core tells the console in codes beside its own texts, so that the
// console can word them in its language: the calibration sheet's outcome and
// the route note of a job held while the print system does not answer or
// placed on the second printer.
#include <gtest/gtest.h>

#include "pipeline/print_road_fixture.h"
#include "pipeline/printer_actions.h"
#include "pipeline/routing.h"
#include "print/print_error.h"
#include "state/snapshot.h"
#include "support/make_job.h"

using namespace kestrova;
using kestrova::testing::binding;
using kestrova::testing::PrintRoadTest;

namespace {

PrintOutcome sent_to(const std::string& queue, const std::string& ticket) {
    PrintOutcome o;
    o.printed_device_name = queue;
    o.spooler_ticket = ticket;
    return o;
}

}  // namespace

using ConsoleReasons = PrintRoadTest;

TEST_F(ConsoleReasons, TheCalibrationSheetSaysWhereItWentOrWhyNot) {
    auto unbound = print_calibration_blocking(*state, Role::Main);
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_EQ(*unbound, (CalibrationAnswer{CalibrationOutcome::NoRoleBound, "", "",
                                           "Peran ini belum terhubung ke printer mana pun"}));

    set_roles({binding(Role::Main, "Photo_A")});
    const PrintError silent = PrintError::no_answer(kExecFailed, "lpstat: Scheduler is not running.");
    const PrintError gone = PrintError::make(kRoleUnavailable, "Photo_A Printer: printer hilang");
    const PrintError render = PrintError::make(kRenderFailed, "disk penuh");
    struct Case {
        const char* name;
        std::expected<PrintOutcome, PrintError> backend;
        CalibrationAnswer want;
    };
    const Case cases[] = {
        {"sent", sent_to("Photo_A", "17"),
         {CalibrationOutcome::Sent, "Photo_A", "17", "Lembar kalibrasi dikirim ke Photo_A (tiket spooler 17)"}},
        {"print system silent", std::unexpected(silent), {CalibrationOutcome::SpoolerSilent, "", "", silent.text()}},
        {"printer unable to print", std::unexpected(gone), {CalibrationOutcome::RoleUnavailable, "", "", gone.text()}},
        {"any other failure", std::unexpected(render), {CalibrationOutcome::PrintFailed, "", "", render.text()}},
    };
    for (const auto& c : cases) {
        backend->calibration_result = c.backend;
        auto answer = print_calibration_blocking(*state, Role::Main);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.want) << c.name;
    }
}

TEST_F(ConsoleReasons, ASilentPrintSystemsRouteNoteCarriesItsCodeAndRole) {
    for (Role role : {Role::Main, Role::Second})
        EXPECT_EQ(route_note_reason(spooler_silent_note(role)),
                  (RouteReason{RouteReasonCode::SpoolerSilent, role}));
    for (const char* other : {"Menunggu printer utama dipilih", "Printer utama sedang memproses cetakan", ""})
        EXPECT_EQ(route_note_reason(std::string(other)), std::nullopt) << other;
    EXPECT_EQ(route_note_reason(std::nullopt), std::nullopt);
    EXPECT_EQ(route_note_reason(refusing_jobs_note(Role::Main, "Photo_A")), std::nullopt);

    // The snapshot's job carries the reason; the stored job and a tablet's copy never do.
    Job held = kestrova::testing::make_job("held-1", JobState::WaitingPrinter);
    held.route_note = spooler_silent_note(Role::Second);
    add_job(held);
    auto text = snapshot_json(*state);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find(R"("routeReason":{"code":"spoolerSilent","role":"second"})"), std::string::npos) << *text;
    auto snap = build_snapshot(*state);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->jobs.at(0).route_reason, (RouteReason{RouteReasonCode::SpoolerSilent, Role::Second}));
    std::string stored;
    write_job_json(*memory_job("held-1"), stored, json::JsonForm::Stored);
    EXPECT_EQ(stored.find("routeReason"), std::string::npos);
    EXPECT_EQ(memory_job("held-1")->route_reason, std::nullopt);
}

TEST_F(ConsoleReasons, APlacementOnTheSecondPrinterCarriesItsCode) {
    const std::pair<const char*, RouteReasonCode> notes[] = {
        {"Antrean dibagi ke printer kedua", RouteReasonCode::SharedTurn},
        {"Printer utama sibuk — dialihkan ke printer kedua", RouteReasonCode::MainBusy},
        {"Printer utama belum siap — dikerjakan printer kedua", RouteReasonCode::MainNotReady},
    };
    for (const auto& [note, code] : notes)
        EXPECT_EQ(route_note_reason(std::string(note)), (RouteReason{code, Role::Second})) << note;
    // A split copy's note names its copy and role first: it stays the core's text.
    EXPECT_EQ(route_note_reason(std::string("Salinan 2 dari 3 · Printer kedua · Antrean dibagi ke printer kedua")),
              std::nullopt);

    Job placed = kestrova::testing::make_job("placed-1", JobState::Completed);
    placed.role = Role::Second;
    placed.route_note = "Printer utama sibuk — dialihkan ke printer kedua";
    add_job(placed);
    auto text = snapshot_json(*state);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find(R"("routeReason":{"code":"mainBusy","role":"second"})"), std::string::npos) << *text;
    std::string stored;
    write_job_json(*memory_job("placed-1"), stored, json::JsonForm::Stored);
    EXPECT_EQ(stored.find("routeReason"), std::string::npos);
    EXPECT_NE(stored.find("Printer utama sibuk — dialihkan ke printer kedua"), std::string::npos);
}
