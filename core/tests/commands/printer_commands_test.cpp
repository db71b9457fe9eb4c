// The print panel and calibration commands as the page calls them, through
// the dispatcher and the real command table.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"
#include "print/print_error.h"
#include "support/cupsd.h"

using namespace kestrova;

// The console words a print backend failure by its code, so both commands
// answer one as "CODE: message".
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

    struct Case {
        const char* command;
        const char* args;
        std::string starts;
    };
    const Case cases[] = {
        // This host has no print panel: opening it fails.
        {"configure_role", R"({"role":"main"})", std::string(kPanelFailed) + ": "},
        {"print_calibration", R"({"role":"second"})", std::string(kRoleUnavailable) + ": Printer Uji: "},
    };
    for (const auto& k : cases) {
        auto answer = c.call(k.command, k.args);
        ASSERT_FALSE(answer.ok) << k.command;
        EXPECT_TRUE(answer.error.starts_with(k.starts)) << k.command << ": " << answer.error;
        EXPECT_GT(answer.error.size(), k.starts.size()) << k.command << ": the message follows its code";
    }
}
