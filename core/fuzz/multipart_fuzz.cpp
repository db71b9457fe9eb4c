// Feeds arbitrary bodies to the streaming multipart reader. The first byte
// picks the boundary's length and the next bytes are the boundary; the rest
// is the body. Beyond crashes and sanitizer findings it checks that the body
// cut into small pieces reads exactly as the body given whole (the same
// parts, headers, contents and outcome), that no empty data is handed on and
// that no part holds more bytes than the body has.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

using namespace kestrova::multipart;

namespace {

struct Recorder : Sink {
    std::vector<std::string> events;
    std::size_t data_bytes = 0;
    bool in_data = false;
    bool on_part_begin(const PartHeaders& h) override {
        events.push_back("B" + h.name + '\0' + h.filename.value_or("\x01") + '\0' + h.content_type + '\0' + h.charset());
        in_data = false;
        return true;
    }
    bool on_part_data(std::string_view bytes) override {
        if (bytes.empty()) std::abort();
        data_bytes += bytes.size();
        if (!in_data) events.emplace_back("D");
        events.back().append(bytes);
        in_data = true;
        return true;
    }
    bool on_part_end() override {
        events.emplace_back("E");
        in_data = false;
        return true;
    }
};

Parser::Status read(const std::string& boundary, std::string_view body, std::size_t piece, Recorder& r) {
    Parser p(boundary);
    Parser::Status s = Parser::Status::more;
    for (std::size_t off = 0; off < body.size() && s == Parser::Status::more; off += piece)
        s = p.feed(body.substr(off, piece), r);
    if (s == Parser::Status::more) s = p.finish();
    if ((s == Parser::Status::failed) == p.error().empty()) std::abort();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t len = 1 + data[0] % 12;
    if (size < 1 + len) return 0;
    std::string boundary(reinterpret_cast<const char*>(data + 1), len);
    std::string_view body(reinterpret_cast<const char*>(data + 1 + len), size - 1 - len);

    (void)form_data_boundary(body);
    (void)form_data_boundary("multipart/form-data; boundary=" + std::string(body.substr(0, 300)));

    Recorder whole;
    auto s_whole = read(boundary, body, body.size() + 1, whole);
    if (whole.data_bytes > body.size()) std::abort();
    for (std::size_t piece : {1u, 3u, 7u}) {
        Recorder cut;
        auto s_cut = read(boundary, body, piece, cut);
        if (s_cut != s_whole || cut.events != whole.events) std::abort();
    }
    return 0;
}
