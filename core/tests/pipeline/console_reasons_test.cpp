// What the core tells the console in codes beside its own texts, so that the
// console can word them in its language: the calibration sheet's outcome and
// the route note of a job held while the print system does not answer,
// placed on the second printer, or waiting for a printer.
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

// Builds a backend outcome with only the queue name and spooler ticket set. These are the two
// values a Sent calibration answer must echo back; all other fields keep their defaults.
PrintOutcome sent_to(const std::string& queue, const std::string& ticket) {
    PrintOutcome o;
    o.printed_device_name = queue;
    o.spooler_ticket = ticket;
    return o;
}

}  // namespace

using ConsoleReasons = PrintRoadTest;

// The first call, made before this test binds any role, must succeed with a NoRoleBound answer
// that has an empty queue and ticket. So an unbound role comes back as an answer, not as an error.
// Once Main is bound to Photo_A, each scripted backend result must map to one outcome. Success
// becomes Sent, with the queue and ticket worked into the text. Each error keeps its own text and
// is sorted by how it was built.
TEST_F(ConsoleReasons, TheCalibrationSheetSaysWhereItWentOrWhyNot) {
    auto unbound = print_calibration_blocking(*state, Role::Main);
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_EQ(*unbound, (CalibrationAnswer{CalibrationOutcome::NoRoleBound, "", "",
                                           "Peran ini belum terhubung ke printer mana pun"}));

    set_roles({binding(Role::Main, "Photo_A")});
    // Only this error is built with no_answer, and it is the case expected to come back as
    // SpoolerSilent. kRoleUnavailable maps to RoleUnavailable, and kRenderFailed falls into the
    // catch-all PrintFailed.
    const PrintError silent = PrintError::no_answer(kExecFailed, "lpstat: Scheduler is not running.");
    const PrintError gone = PrintError::make(kRoleUnavailable, "Photo_A Printer: printer hilang");
    const PrintError render = PrintError::make(kRenderFailed, "disk penuh");
    // One scripted backend result and the exact answer it must give; name only labels a failure.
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
    // The scripted calibration_result is replaced before every call, so each case sees only its
    // own backend answer and the role bound above.
    for (const auto& c : cases) {
        backend->calibration_result = c.backend;
        auto answer = print_calibration_blocking(*state, Role::Main);
        // An error here means no answer was made at all, which is a different thing from an answer
        // that reports a failed print.
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.want) << c.name;
    }
}

// spooler_silent_note must map back to SpoolerSilent with the same role for both roles, and any
// other note must give nullopt. The rest of the test checks that the reason is added only to the
// snapshot's view of a job.
TEST_F(ConsoleReasons, ASilentPrintSystemsRouteNoteCarriesItsCodeAndRole) {
    for (Role role : {Role::Main, Role::Second})
        EXPECT_EQ(route_note_reason(spooler_silent_note(role)),
                  (RouteReason{RouteReasonCode::SpoolerSilent, role}));
    // A role-prefixed note, free text and an empty string are all still plain notes, not reasons.
    for (const char* other : {"Printer utama: Printer sedang diperbaiki", "Catatan operator", ""})
        EXPECT_EQ(route_note_reason(std::string(other)), std::nullopt) << other;
    EXPECT_EQ(route_note_reason(std::nullopt), std::nullopt);

    // The snapshot's job carries the reason; the stored job and a tablet's copy never do.
    Job held = kestrova::testing::make_job("held-1", JobState::WaitingPrinter);
    held.route_note = spooler_silent_note(Role::Second);
    add_job(held);
    // The JSON snapshot carries the reason as a nested object with a camel-case code and a
    // lower-case role.
    auto text = snapshot_json(*state);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find(R"("routeReason":{"code":"spoolerSilent","role":"second"})"), std::string::npos) << *text;
    // The structured snapshot is checked as well, so it and its JSON form agree.
    auto snap = build_snapshot(*state);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->jobs.at(0).route_reason, (RouteReason{RouteReasonCode::SpoolerSilent, Role::Second}));
    std::string stored;
    // The stored form leaves out routeReason because the reason is derived from the note; only the
    // note itself is persisted.
    write_job_json(*memory_job("held-1"), stored, json::JsonForm::Stored);
    EXPECT_EQ(stored.find("routeReason"), std::string::npos);
    // The job in memory still has no route_reason; only the snapshot's copy gains one.
    EXPECT_EQ(memory_job("held-1")->route_reason, std::nullopt);
}

// All three placement notes map to their codes with Role::Second, because they describe work moved
// to the second printer. A note with any prefix must give nullopt, since matching is done on the
// whole note.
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

    // A finished job on the second printer with the MainBusy note. Its snapshot gains mainBusy,
    // while its stored form keeps only the note text.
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
    // The note survives storage word for word, so the reason can be derived again after a reload.
    EXPECT_NE(stored.find("Printer utama sibuk — dialihkan ke printer kedua"), std::string::npos);
}

// Runs without the fixture because route_note_reason depends only on the note, and route_job and
// busy_note_or_default are called with hand-built contexts. Notes about both printers (BothBusy,
// BothHeld, BothPaused, the SharingBlocked notes) report Role::Main. The two awaiting-main
// spellings differ only in a capital letter, and both match.
TEST(RouteNoteReason, EveryWaitingNoteOfRoutingCarriesItsCodeAndRole) {
    // The refusing_jobs_note entry is built by the same function the core uses. Its expected code
    // therefore does not depend on the queue name written into that note.
    const std::pair<std::string, RouteReason> notes[] = {
        {"Menunggu Printer utama dipilih", {RouteReasonCode::AwaitingRole, Role::Main}},
        {"Menunggu Printer kedua dipilih", {RouteReasonCode::AwaitingRole, Role::Second}},
        {"Menunggu printer utama dipilih", {RouteReasonCode::AwaitingRole, Role::Main}},
        {"Printer utama sedang memproses cetakan", {RouteReasonCode::RoleBusy, Role::Main}},
        {"Printer kedua sedang memproses cetakan", {RouteReasonCode::RoleBusy, Role::Second}},
        {"Kedua printer sedang memproses cetakan", {RouteReasonCode::BothBusy, Role::Main}},
        {"Menunggu printer utama — pembagian antrean dimatikan", {RouteReasonCode::SharingOff, Role::Main}},
        {"Belum ada printer kedua yang dipilih", {RouteReasonCode::SharingBlocked, Role::Main}},
        {"Pilih dua printer yang berbeda untuk membagi antrean", {RouteReasonCode::SharingBlocked, Role::Main}},
        {"Kertasnya berbeda — 101.6 x 152.4 mm di printer utama, 105.0 x 148.0 mm di printer kedua",
         {RouteReasonCode::SharingBlocked, Role::Main}},
        {"Printer kedua: printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup",
         {RouteReasonCode::PrinterGone, Role::Second}},
        {"Printer utama: setelan printer ditolak driver (Setelan printer belum pernah disimpan — buka setelan sekali) "
         "— buka Setelan printer sekali lagi",
         {RouteReasonCode::SettingsRefused, Role::Main}},
        {refusing_jobs_note(Role::Second, "Photo_B"), {RouteReasonCode::RefusingJobs, Role::Second}},
        {"Cetakan di Printer utama ditahan di antrean CUPS; Printer kedua sedang memproses cetakan",
         {RouteReasonCode::SheetHeld, Role::Main}},
        {"Cetakan di Printer kedua ditahan di antrean CUPS; Printer utama sedang memproses cetakan",
         {RouteReasonCode::SheetHeld, Role::Second}},
        {"Antrean Printer kedua dijeda di CUPS; Printer utama sedang memproses cetakan",
         {RouteReasonCode::QueuePaused, Role::Second}},
        {"Cetakan di Printer utama ditahan di antrean CUPS; antrean Printer kedua dijeda di CUPS",
         {RouteReasonCode::HeldAndPaused, Role::Main}},
        {"Cetakan di kedua printer ditahan di antrean CUPS", {RouteReasonCode::BothHeld, Role::Main}},
        {"Antrean kedua printer dijeda di CUPS", {RouteReasonCode::BothPaused, Role::Main}},
    };
    // Each failure names the note whose mapping went wrong.
    for (const auto& [note, reason] : notes) EXPECT_EQ(route_note_reason(note), reason) << note;

    // The notes as routing makes them: a job for a role nobody chose, an
    // automatic one while both printers print, one while the paper differs.
    Job pinned = kestrova::testing::make_job("pinned", JobState::WaitingPrinter);
    // With no roles bound and a default context, a job pinned to Second must get the AwaitingRole
    // note for Second.
    pinned.target = JobTarget::Second;
    EXPECT_EQ(route_note_reason(route_job({}, RouteContext{}, std::nullopt, pinned).note),
              (RouteReason{RouteReasonCode::AwaitingRole, Role::Second}));
    Job automatic = kestrova::testing::make_job("auto", JobState::WaitingPrinter);
    RouteContext both_busy;
    // All four flags are set so that both printers qualify under sharing. Making both busy as well
    // must give the BothBusy wait, which reports Role::Main.
    both_busy.main_can_print = both_busy.second_can_print = both_busy.main_bound = both_busy.overflow = true;
    both_busy.main_busy = both_busy.second_busy = true;
    EXPECT_EQ(route_note_reason(route_job({}, both_busy, std::nullopt, automatic).note),
              (RouteReason{RouteReasonCode::BothBusy, Role::Main}));
    // Only the overflow_blocked reason of this copy is used. With only Main bound,
    // overflow_blocked_reason gives a reason that busy_note_or_default turns into a note mapping
    // to SharingBlocked.
    RouteContext blocked = both_busy;
    blocked.second_can_print = false;
    blocked.overflow_blocked = overflow_blocked_reason({binding(Role::Main, "Photo_A")});
    EXPECT_EQ(route_note_reason(busy_note_or_default(blocked.overflow_blocked)),
              (RouteReason{RouteReasonCode::SharingBlocked, Role::Main}));

    // Notes of the same words with anything before or after stay the core's.
    for (const char* other : {"Menunggu Printer utama dipilih lagi", "Printer ketiga sedang memproses cetakan",
                              "Cetakan di Printer utama ditahan di antrean CUPS; Printer utama sedang memproses cetakan",
                              "Printer utama: CUPS sedang sibuk", "Salinan 1 dari 2 · Printer kedua · Menunggu printer utama dipilih"})
        EXPECT_EQ(route_note_reason(std::string(other)), std::nullopt) << other;
}
