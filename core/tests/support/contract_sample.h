#pragma once
// The written samples of the page contract (web/src/lib/contract/*.json):
// compares what the core writes with the kept copy, or rewrites the copy when
// the test runs with KESTROVA_WRITE_CONTRACT=1 after a deliberate change.

#include <string>

namespace kestrova::testing {

void check_contract(const char* name, const std::string& json);

}  // namespace kestrova::testing
