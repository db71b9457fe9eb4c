// The print panel and calibration commands as the page calls them, through
// the dispatcher and the real command table.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"
#include "print/print_error.h"
#include "support/cupsd.h"

using namespace kestrova;

// A print backend failure keeps its code before its message: configure_role
// answers it as its failure, print_calibration as the message of its answer,
// whose outcome the console words.
TEST(PrinterCommands, APrintBackendFailureAnswersItsCodeBeforeItsMessage) {
    // A print system that lists its queues (with none running, the listing
    // fails and the answer is that the print system did not answer).
    kestrova::testing::shared_cupsd();
    kestrova::testing::Commands c;
    // The calibration's role is bound to a queue the print system does not list.
    RoleBinding gone;
    gone.role = Role::Second;
    gone.device_name = "kestrova-test-no-such-queue";
    gone.display_name = "Printer Uji";
    (*c.state->state.lock())->roles.push_back(gone);

    // This host has no print panel: opening it fails.
    const std::string panel = std::string(kPanelFailed) + ": ";
    auto configured = c.call("configure_role", R"({"role":"main"})");
    ASSERT_FALSE(configured.ok);
    EXPECT_TRUE(configured.error.starts_with(panel)) << configured.error;
    EXPECT_GT(configured.error.size(), panel.size()) << "the message follows its code";

    auto calibrated = c.call("print_calibration", R"({"role":"second"})");
    ASSERT_TRUE(calibrated.ok) << calibrated.error;
    const std::string lead = R"({"outcome":"roleUnavailable","printer":"","spoolerTicket":"","message":")" +
                             std::string(kRoleUnavailable) + ": Printer Uji: ";
    EXPECT_TRUE(calibrated.json.starts_with(lead)) << calibrated.json;
    EXPECT_GT(calibrated.json.size(), lead.size() + 2) << "the message follows its code";
}
