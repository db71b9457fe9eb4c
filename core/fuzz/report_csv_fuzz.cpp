// Feeds arbitrary text to the report CSV reader. Beyond crashes and sanitizer
// findings it checks that every record read has a value or the reading stops
// with an error text of bounded length (a field is quoted to its first 200
// characters, however long it is), and that the records read, written back by
// the writer, read again to the same records. The seeds include headers of
// thousands of names and a name longer than the quote.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_csv.h"

using namespace kestrova;

namespace {

// The longest error: the record's place, 200 characters of a name (4 bytes
// each at most) and the list of the eleven column names.
constexpr std::size_t kMaxErrorBytes = 1500;

// The records up to the first error (and whether there was one).
std::vector<CsvRow> read_records(std::string_view text, bool& failed) {
    ReportCsvReader reader(text);
    std::vector<CsvRow> rows;
    failed = false;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            if (next.error().empty() || next.error().size() > kMaxErrorBytes) std::abort();
            failed = true;
            // After an error the reader answers the end.
            auto after = reader.next();
            if (!after || *after) std::abort();
            return rows;
        }
        if (!*next) return rows;
        rows.push_back(std::move(**next));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool failed = false;
    auto rows = read_records(text, failed);
    (void)failed;
    if (rows.empty()) return 0;
    std::string written;
    ReportCsvWriter writer(written);
    for (const auto& r : rows) writer.write(r);
    bool again_failed = false;
    auto again = read_records(written, again_failed);
    if (again_failed || again != rows) std::abort();
    for (const auto& r : rows) {
        (void)report_line_identity_valid(r);
        (void)report_line_kind_valid(r);
    }
    return 0;
}
