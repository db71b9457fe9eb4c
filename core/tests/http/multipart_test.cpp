// The streaming multipart reader, the upload's metadata record and part
// texts in their charset, without sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/multipart.h"

using namespace kestrova;
using namespace kestrova::multipart;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Records the events as text: "<name|filename|type>", data, "</>".
struct Recorder : Sink {
    std::vector<std::string> events;
    bool on_part_begin(const PartHeaders& h) override {
        events.push_back("<" + h.name + "|" + h.filename.value_or("-") + "|" + h.content_type + ">");
        return true;
    }
    // Consecutive pieces of one part are joined into a single string, so the event list does not
    // depend on how the parser splits content: "ab" then "cd" gives one "abcd" event. An empty
    // piece counts as a failure, so zero-byte parts are checked too.
    bool on_part_data(std::string_view bytes) override {
        if (bytes.empty()) ADD_FAILURE() << "empty data event";
        if (events.empty() || events.back().starts_with("<") || events.back() == "</>")
            events.emplace_back(bytes);
        else
            events.back().append(bytes);
        return true;
    }
    bool on_part_end() override {
        events.push_back("</>");
        return true;
    }
};

// Feeds the body in pieces of the given sizes (the last piece takes the rest).
std::pair<Parser::Status, std::vector<std::string>> run(const std::string& boundary, const std::string& body,
                                                        const std::vector<std::size_t>& cuts) {
    Parser p(boundary);
    Recorder r;
    std::size_t off = 0;
    auto status = Parser::Status::more;
    // Cuts are offsets into the body, not lengths: cuts {3, 10} feed bytes [0,3), [3,10) and then
    // the rest. A cut past the end is clamped to the body's size, and one below the current offset
    // is skipped, so every byte is fed exactly once.
    for (std::size_t cut : cuts) {
        cut = std::min(cut, body.size());
        if (cut < off) continue;
        status = p.feed(std::string_view(body).substr(off, cut - off), r);
        off = cut;
    }
    // The last feed takes whatever follows the final cut, possibly nothing. finish is called only
    // while the parser still wants more, so a body that has already ended is not finished a second
    // time.
    status = p.feed(std::string_view(body).substr(off), r);
    if (status == Parser::Status::more) status = p.finish();
    return {status, r.events};
}

// Covers a preamble and an epilogue that are skipped, spaces and a tab after a boundary, a
// lower-case header name, a quoted filename with a semicolon and escaped quotes ahead of an
// unquoted name, near-boundaries inside content, and a part with no headers.
const std::string kBody =
    "preamble to ignore\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"metadata\"\r\n"
    "Content-Type: application/json; charset=UTF-8\r\n"
    "\r\n"
    "{\"a\":1}\r\n"
    "--b0undary  \t\r\n"
    "content-disposition: form-data; filename=\"a;b \\\"c\\\".jpg\"; name=file\r\n"
    "\r\n"
    "\r\n--b0undar\r\n-- b0undary\r\n--b0undar"  // almost boundaries belong to the content
    "\r\n"
    "--b0undary\r\n"
    "\r\n"
    "no headers\r\n"
    "--b0undary--\r\n"
    "epilogue --b0undary\r\n";

// Each part gives a begin marker with its name, its filename or "-" and its content type, then its
// content without the line break before the next boundary, then "</>".
const std::vector<std::string> kEvents = {
    "<metadata|-|application/json; charset=UTF-8>",
    "{\"a\":1}",
    "</>",
    "<file|a;b \"c\".jpg|>",
    "\r\n--b0undar\r\n-- b0undary\r\n--b0undar",
    "</>",
    "<|-|>",
    "no headers",
    "</>",
};

}  // namespace

// Every cut position is tried from 0 through the body's size, where the last one gives the whole
// body followed by an empty feed. The body is then fed one byte at a time; status and events must
// match the uncut run each time.
TEST(Multipart, SameEventsHoweverTheBodyIsCut) {
    auto whole = run("b0undary", kBody, {});
    EXPECT_EQ(whole.first, Parser::Status::done);
    EXPECT_EQ(whole.second, kEvents);
    for (std::size_t i = 0; i <= kBody.size(); ++i) {
        auto two = run("b0undary", kBody, {i});
        ASSERT_EQ(two.first, Parser::Status::done) << "cut at " << i;
        ASSERT_EQ(two.second, kEvents) << "cut at " << i;
    }
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < kBody.size(); ++i) bytewise.push_back(i);
    EXPECT_EQ(run("b0undary", kBody, bytewise).second, kEvents);
}

TEST(Multipart, FirstBoundaryMayOpenTheBodyAndEmptyFormsEnd) {
    EXPECT_EQ(run("x", "--x\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--x--", {}).second,
              (std::vector<std::string>{"<a|-|>", "v", "</>"}));
    auto empty = run("x", "--x--", {});
    EXPECT_EQ(empty.first, Parser::Status::done);
    EXPECT_TRUE(empty.second.empty());
    // A part of zero bytes gives its begin and end, no data.
    EXPECT_EQ(run("x", "--x\r\nContent-Disposition: form-data; name=file\r\n\r\n\r\n--x--", {}).second,
              (std::vector<std::string>{"<file|-|>", "</>"}));
}

TEST(Multipart, MalformedBodiesFail) {
    // One header line longer than the header-block limit, and kMaxHeaders plus one header lines,
    // so each case passes a limit by a small margin.
    const std::string big_header(Parser::kMaxHeaderBytes + 10, 'a');
    std::string many_headers;
    for (std::size_t i = 0; i <= Parser::kMaxHeaders; ++i) many_headers += "X-H: 1\r\n";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"no boundary at all", "hello"},
        {"ends before the closing boundary", "--x\r\n\r\nv\r\n--x\r\n"},
        {"ends inside a part", "--x\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue"},
        {"ends inside a header block", "--x\r\nContent-Disposition: form-data"},
        {"text right after a boundary", "--xy\r\n\r\nv\r\n--x--"},
        {"header line without a colon", "--x\r\nno colon here\r\n\r\nv\r\n--x--"},
        {"continuation line first", "--x\r\n folded\r\n\r\nv\r\n--x--"},
        {"header block too large", "--x\r\nX-Big: " + big_header + "\r\n\r\nv\r\n--x--"},
        {"header block too large and unfinished", "--x\r\nX-Big: " + big_header},
        {"too many headers", "--x\r\n" + many_headers + "\r\nv\r\n--x--"},
        {"endless padding", "--x" + std::string(300, ' ') + "\r\n\r\nv\r\n--x--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parser p("x");
        Recorder r;
        // The whole body goes in one feed. finish turns a body that merely ended early into a
        // failure, so the truncated cases fail there rather than in feed.
        auto s = p.feed(c.body, r);
        if (s == Parser::Status::more) s = p.finish();
        EXPECT_EQ(s, Parser::Status::failed);
        EXPECT_FALSE(p.error().empty());
        // A failed parser stays failed.
        EXPECT_EQ(p.feed("\r\n--x--", r), Parser::Status::failed);
    }
}

TEST(Multipart, SinkCanStopInTheMiddleOfAPart) {
    // Refuses any piece larger than the 5 bytes left in its budget. The ten content bytes arrive
    // in a larger piece, so the parser stops with only the begin event recorded, and it rejects
    // later input with stopped as well.
    struct StopAfter : Recorder {
        std::size_t budget = 5;
        bool on_part_data(std::string_view b) override {
            if (b.size() > budget) return false;
            budget -= b.size();
            return Recorder::on_part_data(b);
        }
    } sink;
    Parser p("x");
    EXPECT_EQ(p.feed("--x\r\n\r\n0123456789\r\n--x--", sink), Parser::Status::stopped);
    EXPECT_EQ(p.feed("more", sink), Parser::Status::stopped);
    EXPECT_THAT(sink.events, ElementsAre("<|-|>"));
}

// The type and parameter name must match without regard to case. Earlier parameters are allowed
// and quoted values are unquoted. A missing, empty or 201-character boundary, another multipart
// subtype, or bytes outside printable ASCII give nullopt.
TEST(Multipart, BoundaryFromTheContentType) {
    struct Case {
        std::string value;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=z9", "z9"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(201, 'a'), std::nullopt},
        {"multipart/form-data; boundary=caf\xC3\xA9", std::nullopt},
        {"multipart/form-data; boundary=a\x01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(form_data_boundary(c.value), c.boundary) << c.value;
}
