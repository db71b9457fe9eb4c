/*
 * Compares a JSON sample produced by the core with the copy kept in web/src/lib/contract, after
 * appending a newline. When KESTROVA_WRITE_CONTRACT is exactly "1", the copy is overwritten first,
 * so the comparison then passes.
 */
#include "support/contract_sample.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrova::testing {

namespace fs = std::filesystem;

namespace {

fs::path contract_dir() { return fs::path(KESTROVA_SOURCE_DIR) / "web" / "src" / "lib" / "contract"; }

// A missing file reads as the empty string, so a new sample fails until it is written once.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void check_contract(const char* name, const std::string& json) {
    const fs::path path = contract_dir() / name;
    const std::string text = json + "\n";
    // Any other value, such as "true" or "yes", leaves the kept copy untouched.
    if (const char* w = std::getenv("KESTROVA_WRITE_CONTRACT"); w && std::string(w) == "1") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(read_file(path), text) << name << " differs from what the core writes; after a deliberate change, "
                                     << "run this test with KESTROVA_WRITE_CONTRACT=1 and update web/src/lib/types.ts";
}

}  // namespace kestrova::testing
