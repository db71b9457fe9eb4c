// Feeds arbitrary bytes to the JSON reader and the record readers built on it.
// Beyond crashes and sanitizer findings it checks that every record that reads
// is written back to a text that reads as the same record, and that every
// error names a position inside the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "proto/device.h"
#include "proto/job.h"
#include "proto/role.h"

using namespace kestrova;

namespace {

void check_position(const json::Error& e, std::string_view text) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (e.at.line < 1 || e.at.line > lines || e.at.column > text.size()) std::abort();
}

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto v = json::parse(text);
    if (!v) return;
    auto r = read(*v);
    if (!r) {
        check_position(r.error(), text);
        return;
    }
    for (auto form : {json::JsonForm::Stored, json::JsonForm::Output}) {
        std::string out;
        json::Writer w(out, form);
        write(w, *r);
        auto again = json::read_text<T>(out, read);
        if (!again || !(*again == *r)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::parse(text);
    if (!v) check_position(v.error(), text);

    round_trip<Job>(text, read_job, write_job);
    round_trip<RoleBinding>(text, read_role_binding, write_role_binding);
    round_trip<RoleHealth>(text, read_role_health, write_role_health);
    (void)link_kind_from_column(text);
    return 0;
}
