// POST /v1/jobs and GET /v1/jobs/{id} over real sockets: what a tablet gets
// back, what is stored, and that no staging file outlives its request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "image/test_images.h"
#include "json/json.h"
#include "server/events_socket.h"
#include "server/upload.h"
#include "server/verify.h"
#include "server_fixture.h"
#include "state/snapshot.h"
#include "storage/previews.h"

using namespace kestrova;
using namespace kestrova::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The boundary that every body built here uses, and that upload() names in its Content-Type.
// BodyByLengthOrChunkedIsStoredWhole puts "\r\n--kv-XyZ" followed by dashes into a photo. That
// sequence matches the delimiter "\r\n--kv-XyZ-7" up to its last byte, so that test depends on
// this exact value.
const std::string kBoundary = "kv-XyZ-7";

// The pace of the test route /test/jobs-paced: 12 KB/s, a window of 600 ms
// (ten times that in sanitizer builds, with ten times the bytes).
constexpr std::chrono::milliseconds kPaceWindow = std::chrono::milliseconds(600) * kSlowdown;
// 7,200 bytes per 600 ms is 12,000 bytes a second. Scaling the bytes and the window by the same
// kSlowdown keeps that rate while the window grows, so the pace tests judge the same speed in
// every build.
constexpr std::uint64_t kPaceBytes = 7'200 * kSlowdown;

// One form-data part. multipart() writes the name into the Content-Disposition line and copies the
// content as raw bytes, with no escaping or encoding.
struct Part {
    std::string name;
    std::string content;
    std::string headers;  // extra header lines, each ending in CRLF
};

// Builds a multipart/form-data body. Each part is the "--" delimiter, a Content-Disposition line,
// the part's own header lines, a blank line, then the content followed by CRLF; the body ends with
// the closing "--boundary--". For example, {"metadata","{}"} gives
// "--kv-XyZ-7\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n--kv-XyZ-7--\r\n".
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        // A filename is added only for a part named "file". A part named "photo" therefore goes
        // out as a plain field, which is what the "photo under another name" refusal relies on.
        if (p.name == "file") out += "; filename=\"photo.jpg\"";
        // The "\r\n" after the part's headers ends the Content-Disposition line when there are no
        // extra headers. The one after them is the blank line, so extra header lines must carry
        // their own CRLF or they would run into the content.
        out += "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

// A 64×48 RGB test pattern encoded as JPEG. AcceptedPhotoIsStoredFiledLoggedAndQueued checks
// source_w 64 and source_h 48 against these sizes.
std::string small_jpeg() { return jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8)); }

// Writes the least metadata the server accepts: an escaped clientJobId and "copies":1. `extra` is
// pasted raw after copies, so it must begin with a comma; meta("a", ",\"x\":1") gives
// {"clientJobId":"a","copies":1,"x":1}. An extra that names copies again produces a duplicate
// member.
std::string meta(const std::string& client_id, const std::string& extra = "") {
    std::string m = "{\"clientJobId\":";
    json::append_string(m, client_id);
    m += ",\"copies\":1" + extra + "}";
    return m;
}

// The exact JSON error body the tests compare byte for byte: code first, then message. The code is
// written unescaped and the message through json::append_string.
std::string api_body(const std::string& code, const std::string& message) {
    std::string out = "{\"code\":\"" + code + "\",\"message\":";
    json::append_string(out, message);
    return out + "}";
}

// Reads a whole file as bytes, for comparing a filed photo or the job log against expected text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the fixture's server with two extra streaming routes that call upload_job_with with
// narrower options than /v1/jobs. It then pairs the device "tab-1" as "Booth 1", whose token
// upload() sends unless it is given another.
class Upload : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // The second argument of start() adds routes to the router. Each lambda binds the app
        // state by reference, so the state must outlive the server.
        start({}, [this](http::Router& r) {
            r.add("POST", "/test/jobs-short-wait",
                  http::Streaming{[&s = *state_](const http::Request& q, std::shared_ptr<http::Exchange> e) {
                      // A 400 ms wait for each read of the body.
                      // ChunksWithinTheWaitPassAndAStallIsCutOff plays against this: chunks 250 ms
                      // apart pass, while a stall lasting longer is answered 408.
                      upload_job_with(s, q, std::move(e), UploadOptions{std::chrono::milliseconds(400)});
                  }});
            // The least pace over a short window: kPaceBytes in each kPaceWindow.
            r.add("POST", "/test/jobs-paced",
                  http::Streaming{[&s = *state_](const http::Request& q, std::shared_ptr<http::Exchange> e) {
                      // A long wait per read (2 s, scaled) together with the pace rule. A body
                      // sent a byte every 50 ms is then cut by the pace and not by the read wait.
                      upload_job_with(s, q, std::move(e),
                                      UploadOptions{std::chrono::milliseconds(2'000) * kSlowdown,
                                                    UploadPace{kPaceWindow, kPaceBytes}});
                  }});
        });
        // Pairs the device every upload() uses by default. Other tests call register_device again
        // for a second tablet.
        token_ = register_device("tab-1", "Booth 1");
    }

    // Pairs a device and returns its token. The JSON is built by plain concatenation, so ids and
    // names must not contain quotes or backslashes. It returns an empty string, after a failed
    // expectation, when the answer has no token.
    std::string register_device(const std::string& id, const std::string& name) {
        auto r = request(port_, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                         "{\"deviceId\":\"" + id + "\",\"deviceName\":\"" + name + "\"}");
        EXPECT_TRUE(r && r->status == 200);
        auto v = json::parse(r ? r->body : "");
        return v && v->find("token") ? v->find("token")->string : "";
    }

    // Sends a body as POST with a bearer token and a multipart Content-Type naming kBoundary.
    // `path` allows another route; an empty optional means no answer was read.
    std::optional<RawResponse> upload(const std::string& body, const std::string& token,
                                      const std::string& path = "/v1/jobs") {
        return request(port_, "POST", path,
                       {{"Authorization", "Bearer " + token},
                        {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                       body);
    }
    // The common case: the fixture device's token on /v1/jobs.
    std::optional<RawResponse> upload(const std::string& body) { return upload(body, token_); }

    // Lists data_dir/incoming, where an upload's staging file is kept while it is received.
    // std::filesystem::directory_iterator throws if the directory is missing, so the directory is
    // expected to exist from startup. Tests check that it is empty after each request.
    std::vector<std::string> incoming() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(state_->data_dir / "incoming")) names.push_back(e.path().filename());
        return names;
    }
    // Runs a query under the database lock and returns only the first column of the first row as
    // text. It returns "NULL" for a null value, "" for no row, and "error: ..." when the statement
    // does not prepare, so counts are compared as strings such as "0".
    std::string sql(const std::string& q) {
        auto db = state_->db.lock();
        auto st = (**db)->prepare(q);
        if (!st) return "error: " + st.error();
        auto row = st->step();
        if (!row || !*row) return "";
        return st->is_null(0) ? "NULL" : st->text(0);
    }
    // Reads the print-job log file under data_dir/logs.
    std::string job_log() { return read_all(state_->data_dir / "logs" / "print-jobs.log"); }

    // The bearer token of "tab-1", set in SetUp.
    std::string token_;
};

}  // namespace

// Each case refused by /v1/jobs must carry its status, a JSON body with code and message, and
// leave incoming empty. Afterwards no job, no report entry and no log file may exist, so a refusal
// writes none of them.
TEST_F(Upload, RefusalsAnswerTheirStatusCodeAndMessageAndLeaveNoStagingFile) {
    const std::string jpeg = small_jpeg();
    // The message expected when the body ends inside the file part. The case that ends inside
    // metadata expects only the part after the colon, under METADATA_INVALID.
    const std::string broken = "Upload terputus: Error parsing `multipart/form-data` request";
    // 48 MiB is 48 × 1,048,576 = 50,331,648 bytes: at_cap is exactly that size and too_big is one
    // byte more.
    std::string too_big(50'331'649, 'x');
    std::string at_cap(50'331'648, 'x');
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string code;
        std::string message;  // exact, or a prefix when `prefix_only`
        bool prefix_only = false;
        std::string token_override = {};
    };
    // Cases run in order on fresh requests. A non-empty token_override replaces the fixture token;
    // the 64-character token here was never issued. prefix_only is set where the message goes on
    // with parser positions or decoder text. The two cases that put the file part before an
    // oversized or overlong metadata part have the photo already staged when the metadata is
    // judged, so their empty incoming check covers removal too.
    const std::vector<Case> cases = {
        {"unknown token", multipart({{"metadata", meta("a")}, {"file", jpeg}}), 401, "TOKEN_INVALID",
         "Token perangkat tidak berlaku", false, std::string(64, 'a')},
        {"no metadata part", multipart({{"file", jpeg}}), 400, "METADATA_REQUIRED", "Bagian metadata wajib ada"},
        {"no file part", multipart({{"metadata", meta("a")}}), 400, "FILE_REQUIRED", "Bagian file wajib ada"},
        {"photo under another name", multipart({{"metadata", meta("a")}, {"photo", jpeg}}), 400, "FILE_REQUIRED",
         "Bagian file wajib ada"},
        {"empty file part", multipart({{"metadata", meta("a")}, {"file", ""}}), 400, "FILE_EMPTY", "File cetak kosong"},
        {"file one byte over 48 MiB", multipart({{"metadata", meta("a")}, {"file", too_big}}), 413, "FILE_TOO_LARGE",
         "Ukuran file melebihi 48 MiB"},
        // Exactly 48 MiB passes the cap and is then judged by its content.
        {"file of exactly 48 MiB", multipart({{"metadata", meta("a")}, {"file", at_cap}}), 415, "MIME_INVALID",
         "Format gambar tidak dikenali"},
        {"copies with a fraction", multipart({{"metadata", R"({"clientJobId":"a","copies":1.5})"}, {"file", jpeg}}),
         400, "METADATA_INVALID", "`copies`: invalid type: floating point `1.5`, expected i32 at line 1 column", true},
        {"copies past 32 bits", multipart({{"metadata", R"({"clientJobId":"a","copies":3000000000})"}, {"file", jpeg}}),
         400, "METADATA_INVALID", "`copies`: invalid value: integer `3000000000`", true},
        {"copies null", multipart({{"metadata", R"({"clientJobId":"a","copies":null})"}, {"file", jpeg}}), 400,
         "METADATA_INVALID", "`copies`: invalid type: null", true},
        {"copies missing", multipart({{"metadata", R"({"clientJobId":"a"})"}, {"file", jpeg}}), 400,
         "METADATA_INVALID", "missing field `copies` at line 1 column 19"},
        {"frame width null", multipart({{"metadata", meta("a", ",\"frameWMm\":null")}, {"file", jpeg}}), 400,
         "METADATA_INVALID", "`frameWMm`: invalid type: null", true},
        {"metadata not JSON", multipart({{"metadata", "{"}, {"file", jpeg}}), 400, "METADATA_INVALID", "EOF", true},
        {"client id of blanks only", multipart({{"metadata", meta("   ")}, {"file", jpeg}}), 400, "JOB_INVALID",
         "Metadata cetakan tidak valid"},
        {"body ends inside the file part", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + jpeg,
         400, "UPLOAD_BROKEN", broken},
        {"body ends inside metadata", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{",
         400, "METADATA_INVALID", "Error parsing `multipart/form-data` request"},
        {"garbage after a boundary", "--" + kBoundary + "junk\r\n\r\n", 400, "MULTIPART_INVALID",
         "Error parsing `multipart/form-data` request"},
        {"no boundary in the body at all", "just text", 400, "MULTIPART_INVALID",
         "Error parsing `multipart/form-data` request"},
        {"wrong hash", multipart({{"metadata", meta("a", ",\"sha256\":\"" + std::string(64, '0') + "\"")}, {"file", jpeg}}),
         422, "HASH_MISMATCH", "SHA-256 file tidak cocok"},
        {"hash one digit short",
         multipart({{"metadata", meta("a", ",\"sha256\":\"" + sha256_hex(jpeg).substr(1) + "\"")}, {"file", jpeg}}), 422,
         "HASH_MISMATCH", "SHA-256 file tidak cocok"},
        {"empty hash", multipart({{"metadata", meta("a", ",\"sha256\":\"\"")}, {"file", jpeg}}), 422, "HASH_MISMATCH",
         "SHA-256 file tidak cocok"},
        {"text file", multipart({{"metadata", meta("a")}, {"file", "hello, this is not a picture"}}), 415,
         "MIME_INVALID", "Format gambar tidak dikenali"},
        {"GIF", multipart({{"metadata", meta("a")}, {"file", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)}}),
         415, "MIME_INVALID", "Hanya JPEG, PNG, dan WebP yang didukung"},
        {"truncated JPEG", multipart({{"metadata", meta("a")}, {"file", jpeg.substr(0, jpeg.size() / 2)}}), 415,
         "DECODE_FAILED", "File gambar rusak: ", true},
        {"JPEG with its header only", multipart({{"metadata", meta("a")}, {"file", jpeg.substr(0, 4)}}), 415,
         "DECODE_FAILED", "File gambar rusak: ", true},
        {"80,000,001 pixels and more", multipart({{"metadata", meta("a")}, {"file", png_claiming(10000, 8001)}}), 413,
         "IMAGE_TOO_LARGE", "Resolusi gambar melebihi 80 megapiksel"},
        {"metadata over 64 KiB", multipart({{"metadata", meta("a", ",\"eventName\":\"" + std::string(65'536, 'e') + "\"")},
                                           {"file", jpeg}}),
         413, "METADATA_INVALID", "Ukuran metadata melebihi 64 KiB"},
        {"metadata over 64 KiB after the staged file",
         multipart({{"file", jpeg}, {"metadata", meta("a", ",\"eventName\":\"" + std::string(65'536, 'e') + "\"")}}), 413,
         "METADATA_INVALID", "Ukuran metadata melebihi 64 KiB"},
        {"client id over 128 characters", multipart({{"metadata", meta(std::string(129, 'c'))}, {"file", jpeg}}), 400,
         "METADATA_INVALID", "clientJobId terlalu panjang (paling banyak 128 karakter)"},
        {"event name over 200 characters after the staged file",
         multipart({{"file", jpeg}, {"metadata", meta("a", ",\"eventName\":\"" + std::string(20'000, 'e') + "\"")}}), 400,
         "METADATA_INVALID", "eventName terlalu panjang (paling banyak 200 karakter)"},
        // Exactly 80 megapixels passes the count; this one then fails to decode.
        {"80,000,000 pixels", multipart({{"metadata", meta("a")}, {"file", png_claiming(10000, 8000)}}), 415,
         "DECODE_FAILED", "File gambar rusak: ", true},
    };
    // SCOPED_TRACE prints the case name on any failure inside the loop, since a single test runs
    // every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty override stands for "use the fixture token".
        auto r = upload(c.body, c.token_override.empty() ? token_ : c.token_override);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // Every refusal in the table, including 401 and 413, is expected as application/json.
        // Contrast the plain-text header refusals in HeaderRefusalsComeBeforeTheTokenAndTheBody.
        EXPECT_EQ(r->header("Content-Type"), "application/json");
        auto v = json::parse(r->body);
        ASSERT_TRUE(v) << r->body;
        ASSERT_TRUE(v->find("code") && v->find("message")) << r->body;
        EXPECT_EQ(v->find("code")->string, c.code);
        if (c.prefix_only)
            EXPECT_THAT(v->find("message")->string, StartsWith(c.message));
        else
            EXPECT_EQ(v->find("message")->string, c.message);
        // Checked after each case and not just at the end, so a file left by one case cannot be
        // blamed on another.
        EXPECT_TRUE(incoming().empty());
    }
    // Nothing was stored by any refusal: no row, no report entry, and no log file created at all.
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM report_entries"), "0");
    EXPECT_FALSE(fs::exists(state_->data_dir / "logs" / "print-jobs.log"));
}

// Metadata whose bytes do not decode in its charset is refused whole and
// nothing is stored: read with the bad bytes replaced, two different
// clientJobIds would become one. windows-1252 always decodes.
TEST_F(Upload, MetadataThatDoesNotDecodeInItsCharsetIsRefused) {
    // Widens each character to UTF-16LE by appending a zero byte. This is correct for ASCII input
    // only, which is all it is given.
    auto utf16le = [](std::string_view ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    // The expected refusal body names the charset as the server reports it. A part declared
    // "utf-16" is reported as "UTF-16LE".
    auto refused = [](const char* charset) {
        return api_body("METADATA_INVALID",
                        fmt::format("Teks metadata tidak valid dalam charset {}; foto ini tidak disimpan.", charset));
    };
    // file_first puts the file part ahead of the metadata, so the photo is already staged when the
    // metadata is refused. That exercises removal of the staging file as well.
    struct Case {
        const char* name;
        std::string metadata, headers;
        int status;
        std::string body;  // for the refusals
        bool file_first = false;
    } cases[] = {
        {"no charset, a Latin-1 byte", "{\"clientJobId\":\"caf\xE9-1\",\"copies\":1}", "", 400, refused("UTF-8")},
        {"UTF-8, a byte that is no UTF-8", "{\"clientJobId\":\"u-2\",\"copies\":1,\"eventName\":\"Pesta \xFF\"}",
         "Content-Type: application/json; charset=utf-8\r\n", 400, refused("UTF-8")},
        {"UTF-16, a lone surrogate",
         utf16le(R"({"clientJobId":"caf)") + std::string("\x00\xD8", 2) + utf16le(R"(-3","copies":1})"),
         "Content-Type: application/json; charset=utf-16\r\n", 400, refused("UTF-16LE")},
        {"no charset, after the staged file", "{\"clientJobId\":\"caf\xE8-1\",\"copies\":1}", "", 400,
         refused("UTF-8"), true},
        {"windows-1252", "{\"clientJobId\":\"caf\xE9-1\",\"copies\":1}",
         "Content-Type: application/json; charset=windows-1252\r\n", 201, ""},
    };
    // Only the windows-1252 case is accepted. The others must be refused with the exact body and
    // leave nothing staged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Part metadata{"metadata", c.metadata, c.headers}, file{"file", small_jpeg()};
        // Both orders use the same two Part values, so the file bytes are identical across cases.
        auto r = upload(multipart(c.file_first ? std::vector{file, metadata} : std::vector{metadata, file}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // The body is compared only for refusals; the 201 answer holds a generated id and times.
        if (c.status != 201) {
            EXPECT_EQ(r->body, c.body);
        }
        EXPECT_TRUE(incoming().empty());
    }
    // Exactly one row: the windows-1252 case. The refused Latin-1 cases used the same clientJobId,
    // so had any of them been stored under a replaced byte, the count or the id would differ.
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "1");
    // The windows-1252 byte for é is stored re-encoded as its two UTF-8 bytes.
    EXPECT_EQ(sql("SELECT client_job_id FROM jobs"), "caf\xC3\xA9-1");
}

// A Content-Type that is not usable multipart is refused in plain text, and ahead of the token
// check. The first request carries no Authorization at all and still gets 400, not 401.
TEST_F(Upload, HeaderRefusalsComeBeforeTheTokenAndTheBody) {
    // Not multipart: plain text, before the (missing) token is looked at.
    auto r = request(port_, "POST", "/v1/jobs", {{"Content-Type", "text/plain"}}, "hello");
    // The body is the plain text checked below, not JSON.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->header("Content-Type").value_or(""), StartsWith("text/plain"));
    EXPECT_EQ(r->body, "Invalid `boundary` for `multipart/form-data` request");
    // No boundary parameter, an empty boundary, the wrong multipart subtype, and a non-ASCII
    // boundary. Each is refused with the same text even though a valid token is sent.
    for (std::string type : {"multipart/form-data", "multipart/form-data; boundary=", "multipart/mixed; boundary=a",
                             "multipart/form-data; boundary=\xC3\xA9"}) {
        SCOPED_TRACE(type);
        auto t = request(port_, "POST", "/v1/jobs", {{"Content-Type", type}, {"Authorization", "Bearer " + token_}}, "x");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->status, 400);
        EXPECT_EQ(t->body, "Invalid `boundary` for `multipart/form-data` request");
    }
    // A quoted boundary passes the header check, so this request reaches the token check and gets
    // the JSON 401. Nothing is staged because the body is never read.
    auto no_token = request(port_, "POST", "/v1/jobs", {{"Content-Type", "multipart/form-data; boundary=\"" + kBoundary + "\""}},
                            multipart({{"metadata", meta("a")}, {"file", small_jpeg()}}));
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401);
    EXPECT_EQ(no_token->body, api_body("AUTH_REQUIRED", "Token perangkat diperlukan"));
    EXPECT_TRUE(incoming().empty());
}

// Sets presence to known values in both the row and memory, then sends a refused upload. Both
// copies must be rewritten, so presence is recorded before the body is judged.
TEST_F(Upload, PresenceIsRecordedEvenWhenTheUploadIsRefused) {
    {
        auto db = state_->db.lock();
        // link is stored as JSON text, which is why its value includes the quotes.
        ASSERT_TRUE((**db)->run("UPDATE devices SET last_seen_ms=5, last_ip='10.0.0.9', link='\"ethernet\"'"));
    }
    {
        // The in-memory device is set as well, so the checks below see a change made by the
        // request and not a value left from registration.
        auto mem = state_->state.lock();
        (*mem)->devices[0].last_seen_ms = 5;
        (*mem)->devices[0].last_ip = "10.0.0.9";
        (*mem)->devices[0].link = LinkKind::Ethernet;
    }
    // No file part: refused 400 as FILE_REQUIRED, per the refusals table.
    auto r = upload(multipart({{"metadata", meta("a")}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The request came over loopback, and the test expects the link stored as the JSON string
    // "wifi".
    EXPECT_EQ(sql("SELECT last_ip || '|' || link FROM devices"), "127.0.0.1|\"wifi\"");
    EXPECT_NE(sql("SELECT last_seen_ms FROM devices"), "5");
    auto mem = state_->state.lock();
    EXPECT_EQ((*mem)->devices[0].last_ip, "127.0.0.1");
    EXPECT_EQ((*mem)->devices[0].link, LinkKind::Wifi);
    EXPECT_GT((*mem)->devices[0].last_seen_ms, 5);
}

TEST_F(Upload, AcceptedPhotoIsStoredFiledLoggedAndQueued) {
    const std::string jpeg = small_jpeg();
    // Read before the upload so the check further down can require exactly one increment.
    const auto rev_before = state_->gallery_rev.load();
    // Metadata after the file, an unknown member, a second file part and an
    // unrelated part: the first file counts and the rest is skipped.
    auto r = upload(multipart({{"note", "ignored"},
                               {"file", jpeg},
                               {"file", "second file, never read"},
                               {"metadata", meta("job-1 ", ",\"note\":\"x\",\"eventId\":null,\"copies2\":5")}}));
    // The parts are in an unusual order: an unrelated part, the file, a second file and the
    // metadata last. The metadata also carries an unknown member, a null eventId and "copies2";
    // all of these are expected to be ignored.
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    auto job = job_from_json(r->body);
    ASSERT_TRUE(job) << job.error();
    // A version-4 UUID layout: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_THAT(job->id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(job->client_job_id, "job-1 ");  // kept as sent, trailing blank included
    EXPECT_EQ(job->device_name, "Booth 1");
    EXPECT_EQ(job->target, JobTarget::Auto);
    EXPECT_EQ(job->role, Role::Main);
    EXPECT_EQ(job->state, JobState::Queued);
    EXPECT_EQ(job->copies, 1);
    EXPECT_EQ(job->source_w, 64);
    EXPECT_EQ(job->source_h, 48);
    EXPECT_EQ(job->bytes, jpeg.size());
    EXPECT_EQ(job->mime, "image/jpeg");
    EXPECT_EQ(job->sha256, sha256_hex(jpeg));
    // With no frame width or intent given, the answer shows 0 mm and "bordered".
    EXPECT_EQ(job->frame_w_mm, 0);
    EXPECT_EQ(job->output_intent, "bordered");
    EXPECT_FALSE(job->event_id);
    EXPECT_FALSE(job->sender);
    EXPECT_FALSE(job->finished_at_ms);
    ASSERT_TRUE(job->timeline);
    // The receive and verify times are recorded. No wait time is recorded because nothing waited
    // for the decode budget.
    EXPECT_TRUE(job->timeline->upload_ms && job->timeline->verify_ms);
    EXPECT_FALSE(job->timeline->waited_ms);
    // The answer never exposes the server's path for the filed photo.
    EXPECT_THAT(r->body, Not(HasSubstr("file_path")));

    // The row, its report entry, the filed photo, the preview, the log record, the queue.
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "1");
    // The stored JSON equals the answered job written in Stored form, so the row and the answer
    // hold the same job.
    EXPECT_EQ(sql("SELECT json FROM jobs"), [&] {
        std::string s;
        write_job_json(*job, s, json::JsonForm::Stored);
        return s;
    }());
    // The report entry uses the job's id, starts as pending with its copies, and belongs to the
    // current report session.
    EXPECT_EQ(sql("SELECT status || '|' || copies || '|' || session_id FROM report_entries WHERE id='" + job->id + "'"),
              "pending|1|" + state_->report_session_id);
    const fs::path photo = sql("SELECT file_path FROM jobs");
    // Filed under the photo root, with an extension chosen from the detected type, and
    // byte-identical to what was sent.
    EXPECT_TRUE(photo.string().starts_with(state_->photo_root.string())) << photo;
    EXPECT_EQ(photo.extension(), ".jpg");
    EXPECT_EQ(read_all(photo), jpeg);
    // The tile preview is keyed by the file's SHA-256. No display preview is made here; compare
    // the live-event test, where both exist.
    EXPECT_TRUE(fs::exists(state_->data_dir / "thumbs" / (job->sha256 + ".jpg")));
    EXPECT_FALSE(fs::exists(state_->data_dir / "thumbs" / "display" / (job->sha256 + ".jpg")));
    EXPECT_TRUE(incoming().empty());
    // One record: a separator line with the time, then the record line, then a blank line. The two
    // spaces after "job-1" are the id's own trailing blank followed by the separator's space.
    EXPECT_THAT(job_log(), MatchesRegex("── [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                                        "\\[PRINT RECEIVED\\] job " + job->id + " · client job-1  · " +
                                        std::to_string(jpeg.size()) + " bytes · receive [0-9]+ ms · verify [0-9]+ ms · Queued\n\n"));
    EXPECT_EQ(state_->gallery_rev.load(), rev_before + 1);
    {
        auto mem = state_->state.lock();
        ASSERT_FALSE((*mem)->jobs.empty());
        // The new job is at the front of the in-memory list, with the same file path as the row.
        EXPECT_EQ((*mem)->jobs.front().id, job->id);
        EXPECT_EQ((*mem)->jobs.front().file_path, photo.string());
    }

    // The tablet follows it by its own id, percent-encoded in the path.
    auto status = request(port_, "GET", "/v1/jobs/job-1%20", {{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, r->body);
    auto exact = request(port_, "GET", "/v1/jobs/job-1", {{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 404);
    EXPECT_EQ(exact->body, api_body("JOB_NOT_FOUND", "Cetakan tidak ditemukan"));
    // A second tablet asking for the same client id gets 404, so lookups are limited to the asking
    // device.
    const std::string other = register_device("tab-2", "Booth 2");
    auto foreign = request(port_, "GET", "/v1/jobs/job-1%20", {{"Authorization", "Bearer " + other}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    auto no_token = request(port_, "GET", "/v1/jobs/job-1%20");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401);
}

// The same body sent twice by the same device: the second answer is 200 with the first answer's
// bytes. Nothing new is made — no row, report entry, revision bump, photo, log record or in-memory
// job.
TEST_F(Upload, SameClientJobIdTwiceGivesTheStoredJobOnce) {
    const std::string body = multipart({{"metadata", meta("dup")}, {"file", small_jpeg()}});
    auto first = upload(body);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 201) << first->body;
    const auto rev = state_->gallery_rev.load();
    const auto reports = state_->reports_rev.load();
    auto second = upload(body);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, first->body);
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "1");
    EXPECT_EQ(sql("SELECT count(*) FROM report_entries"), "1");
    EXPECT_EQ(state_->gallery_rev.load(), rev);
    EXPECT_EQ(state_->reports_rev.load(), reports);
    EXPECT_TRUE(incoming().empty());
    std::size_t photos = 0;
    // Counts regular files anywhere under the photo root. The repeat must not have filed a second
    // copy.
    for (const auto& e : fs::recursive_directory_iterator(state_->photo_root)) photos += e.is_regular_file();
    EXPECT_EQ(photos, 1u);
    const std::string log = job_log();
    ASSERT_NE(log.find("[PRINT RECEIVED]"), std::string::npos);
    // Together with the assert above, an equal first and last position means the marker occurs
    // exactly once.
    EXPECT_EQ(log.find("[PRINT RECEIVED]"), log.rfind("[PRINT RECEIVED]"));  // one record
    EXPECT_EQ((*state_->state.lock())->jobs.size(), 1u);

    // Another tablet may use the same id for a job of its own.
    const std::string other = register_device("tab-2", "Booth 2");
    auto theirs = upload(body, other);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, 201);
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "2");
}

// A job stored before the metadata's texts were bounded reaches the tablets
// cut: its status, the answer to the same upload again, and after a restart
// the status frame and the snapshot. Its row keeps it whole.
TEST_F(Upload, AJobStoredWithOverlongTextsIsAnsweredCut) {
    // n copies of é. sql's length() counts characters, so repeat(150'000) is checked as "150000"
    // at the end.
    auto repeat = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
        return s;
    };
    // A job whose texts exceed the limits enforced on uploads, inserted straight into the database
    // so it never passes those checks.
    Job old;
    old.id = "0f8c2a4e-5b1d-4c3a-9e7f-000000000001";
    old.client_job_id = "old-1";
    old.device_name = repeat(150'000);
    old.state = JobState::Queued;
    old.mime = "image/jpeg";
    old.sha256 = sha256_hex(small_jpeg());
    old.output_intent = repeat(1'000);
    old.event_id = repeat(40'000);
    old.event_name = repeat(20'000);
    old.sender = SenderSheet{repeat(1'000), std::nullopt, std::nullopt, std::nullopt};
    old.created_at_ms = 1'700'000'000'000;
    std::string stored;
    write_job_json(old, stored, json::JsonForm::Stored);
    {
        auto db = state_->db.lock();
        // The row belongs to tab-1, so the fixture token can look it up by "old-1". file_path is
        // left empty.
        ASSERT_TRUE((**db)->run("INSERT INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms) "
                                "VALUES(?1, 'tab-1', 'old-1', ?2, '', 1)",
                                old.id, stored));
    }
    // The expected form: device name 100 characters, output intent 64, event id 128, event name
    // 200 and sender layout 64. Everything else is unchanged.
    Job cut = old;
    cut.device_name = repeat(100);
    cut.output_intent = repeat(64);
    cut.event_id = repeat(128);
    cut.event_name = repeat(200);
    cut.sender->layout = repeat(64);
    std::string want;
    // Written before sender_name is set, so the expected answer is the Output form without it.
    write_job_json(cut, want, json::JsonForm::Output);
    cut.sender_name = "Booth 1";  // a row without one: the paired tablet's name, loaded beside the JSON

    auto status = request(port_, "GET", "/v1/jobs/old-1", {{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_TRUE(status->body == want) << status->body.size() << " bytes";
    // Uploading the same client id again takes the duplicate path and answers the stored job in
    // its cut form.
    auto again = upload(multipart({{"metadata", meta("old-1")}, {"file", small_jpeg()}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(again->body == want) << again->body.size() << " bytes";

    // A restart: the server and state are dropped and the state is reopened from the same data and
    // home directories. The loaded job must then equal `cut`, including the device's name as
    // sender_name.
    server_->stop();
    server_.reset();
    state_.reset();
    auto reopened = open_app_state(tmp_ / "data", tmp_ / "home/Kestrova", make_cups_backend());
    ASSERT_TRUE(reopened) << reopened.error();
    state_ = std::move(*reopened);
    std::string frame;
    {
        auto mem = state_->state.lock();
        ASSERT_EQ((*mem)->jobs.size(), 1u);
        EXPECT_TRUE((*mem)->jobs[0] == cut) << (*mem)->jobs[0].device_name.size() << " bytes of device name";
        // Builds a status frame from the reopened memory while the lock is still held.
        frame = write_events_message(take_events_message(**mem));
    }
    // Even though the row holds 150,000 characters of device name, the frame and the snapshot stay
    // small and still carry the full 200-character event name.
    EXPECT_LT(frame.size(), 8'000u);
    EXPECT_NE(frame.find(repeat(200)), std::string::npos);
    auto snapshot = snapshot_json(*state_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_LT(snapshot->size(), 16'000u);
    // The database row itself was not shortened by reading it.
    EXPECT_EQ(sql("SELECT length(json_extract(json, '$.deviceName')) FROM jobs WHERE client_job_id='old-1'"), "150000");
}

TEST_F(Upload, TabletTextsCannotForgeALogRecord) {
    // A client id containing a line break, a line that looks like a record separator, a fake
    // record line, a carriage return and U+2028.
    const std::string forged = "x\n\n── 2026-01-01 00:00:00\n[PRINT RECEIVED] job fake · client y\r\u2028";
    auto r = upload(multipart({{"metadata", meta(forged)}, {"file", small_jpeg()}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    // Counts lines starting with the separator and with the record marker. Exactly one of each
    // means the id's line breaks did not start new lines.
    const std::string log = job_log();
    std::size_t records = 0, received = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        records += line.starts_with("── ");
        received += line.starts_with("[PRINT RECEIVED]");
    }
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(received, 1u);
    EXPECT_THAT(log, HasSubstr("client x\\n\\n── 2026-01-01 00:00:00\\n[PRINT RECEIVED] job fake · client y\\r\\u{2028} · "));
}

// Automatic printing is off and a live event "ev-1" named "Pesta" is set in memory, before the
// upload.
TEST_F(Upload, AutomaticPrintingOffStoresTheJobAsCanceledAndTheLiveEventGetsBothPreviews) {
    {
        auto mem = state_->state.lock();
        (*mem)->auto_print = false;
        LiveStatus live;
        live.event_id = "ev-1";
        live.event_name = "Pesta";
        (*mem)->live = live;
    }
    // meta() already writes "copies":1, so this extra makes "copies" appear twice.
    auto r = upload(multipart({{"metadata", meta("off", R"(,"copies":0,"eventId":"ev-1","eventName":"Pesta",)"
                                                       R"("frameWMm":-3,"outputIntent":"Borderless","target":"second","bleedMm":2)")},
                               {"file", png_bytes(pattern_image(40, 30, image::PixelFormat::Rgba8))}}));
    ASSERT_TRUE(r);
    // A member given twice ("copies" here) is refused.
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, HasSubstr("duplicate field `copies`"));

    // The same metadata without the repeated member. It has copies -5, a negative frame width,
    // "Borderless", target second and a 2 mm bleed.
    r = upload(multipart(
        {{"metadata", R"({"clientJobId":"off","copies":-5,"eventId":"ev-1","eventName":"Pesta","frameWMm":-3,)"
                      R"("outputIntent":"Borderless","target":"second","bleedMm":2})"},
         {"file", png_bytes(pattern_image(40, 30, image::PixelFormat::Rgba8))}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    auto job = job_from_json(r->body);
    ASSERT_TRUE(job);
    // With automatic printing off, the job is stored already Canceled, finished at its creation
    // time, with the route note below.
    EXPECT_EQ(job->state, JobState::Canceled);
    EXPECT_EQ(job->route_note, "Cetak otomatis dimatikan — file disimpan, tidak dicetak");
    EXPECT_EQ(job->finished_at_ms, job->created_at_ms);
    // The test expects copies 1, frame width 0 and intent "bordered" in place of the -5, -3 and
    // "Borderless" that were sent.
    EXPECT_EQ(job->copies, 1);
    EXPECT_EQ(job->frame_w_mm, 0);
    EXPECT_EQ(job->output_intent, "bordered");
    // Target "second" also sets the role to Second.
    EXPECT_EQ(job->target, JobTarget::Second);
    EXPECT_EQ(job->role, Role::Second);
    EXPECT_EQ(job->mime, "image/png");
    ASSERT_TRUE(job->sender);
    // bleedMm is kept in the sender sheet, while no layout is set.
    EXPECT_EQ(job->sender->bleed_mm, 2.0);
    EXPECT_FALSE(job->sender->layout);
    const fs::path photo = sql("SELECT file_path FROM jobs");
    // Filed in a folder named after the event and given the PNG extension.
    EXPECT_EQ(photo.parent_path().filename(), "Pesta");
    EXPECT_EQ(photo.extension(), ".png");
    // The report entry is "stored" rather than "pending", since no print follows.
    EXPECT_EQ(sql("SELECT status FROM report_entries"), "stored");
    EXPECT_TRUE(fs::exists(state_->data_dir / "thumbs" / (job->sha256 + ".jpg")));
    // The display preview exists here, whereas the accepted-photo test without a live event has
    // none.
    EXPECT_TRUE(fs::exists(state_->data_dir / "thumbs" / "display" / (job->sha256 + ".jpg")));
    EXPECT_THAT(job_log(), HasSubstr(" · Canceled\n\n"));
}

TEST_F(Upload, ChunksWithinTheWaitPassAndAStallIsCutOff) {
    const std::string jpeg = small_jpeg();
    const std::string body = multipart({{"metadata", meta("slow")}, {"file", jpeg}});
    // Expect: 100-continue makes the server answer an interim 100 before the body is sent.
    const std::string head = "POST /test/jobs-short-wait HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    {
        // A chunk every 250 ms against a 400 ms wait: never cut off, however long it takes.
        Client c(port_);
        ASSERT_TRUE(c.send(head));
        // Waits for the interim answer before sending any body. pending() is then cleared so
        // read_response parses the final answer, not the 100.
        ASSERT_TRUE(c.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
        c.pending().clear();
        // Size/6 + 1 splits the body into at most six chunks. A 600-byte body gives a step of 101
        // and sends at 0, 101, … 505 — six chunks, each followed by a 250 ms sleep, under the 400
        // ms wait.
        const std::size_t step = body.size() / 6 + 1;
        for (std::size_t off = 0; off < body.size(); off += step) {
            ASSERT_TRUE(c.send(body.substr(off, step)));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 201) << r->body;
    }
    // Then silence, wherever in the body it falls: 408, never the answer
    // for a malformed body (which a tablet would not send again), and the
    // staging file is gone.
    const struct {
        const char* where;
        std::size_t cut;
        bool staged;  // the staging file exists while it waits
    } stalls[] = {
        {"in the metadata part", body.find("\"copies\""), false},
        {"in the file part's header block", body.find("name=\"file\""), false},
        {"in the file part", body.find(jpeg) + jpeg.size() / 2, true},
    };
    for (const auto& s : stalls) {
        SCOPED_TRACE(s.where);
        Client c(port_);
        ASSERT_TRUE(c.send(head));
        // Consumes the interim 100 answer, which ends in a blank line.
        ASSERT_TRUE(c.read_until("\r\n\r\n"));
        c.pending().clear();
        // Sends only the prefix and then nothing. The server must answer on its own once the 400
        // ms wait passes.
        ASSERT_TRUE(c.send(body.substr(0, s.cut)));
        if (s.staged) {
            // Confirms the staging file appeared within 300 ms, before the 400 ms wait ends, so
            // the empty check below shows it was removed and not merely never made.
            ASSERT_TRUE(eventually([&] { return !incoming().empty(); }, std::chrono::milliseconds(300)));
        }
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, api_body("UPLOAD_TIMEOUT",
                                    "Upload tidak mengirim data selama 30 detik. Sambungkan ulang tablet lalu coba lagi."));
        EXPECT_TRUE(incoming().empty());
    }
}

TEST_F(Upload, ABodyBelowThePaceIsCutWhereverItTrickles) {
    // A byte every 50 ms, well within the 2 s wait for each read but far
    // below the pace: answered 408 once the first window has passed, the
    // connection closed, and no staging file left, whichever part trickles.
    const std::string jpeg = small_jpeg();
    // Four thousand bytes in an extra header line give the file part's header block enough length
    // to trickle in for longer than a pace window.
    const std::string padding(4'000, 'p');  // room to trickle in the part's header block
    const std::string body =
        multipart({{"metadata", meta("trickle")}, {"file", jpeg, "X-Padding: " + padding + "\r\n"}});
    const struct {
        const char* where;
        std::size_t cut;  // sent at once, then the rest a byte at a time
        bool staged;      // the staging file exists while it trickles
    } cases[] = {
        {"in the metadata part", body.find("\"copies\""), false},
        {"in the file part's header block", body.find(padding) + 10, false},
        {"in the file part", body.find(jpeg) + jpeg.size() / 2, true},
    };
    // No Expect header, so the body follows the head directly with no interim answer.
    const std::string head = "POST /test/jobs-paced HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Client client(port_);
        // Timed from before the first bytes, so `took` covers the whole first window.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(head + body.substr(0, c.cut)));
        std::atomic<bool> stop{false};
        // Sends one byte every 50 ms, about 20 bytes a second, until told to stop or a send fails
        // after the server closes.
        std::thread trickle([&] {
            for (std::size_t at = c.cut; at < body.size() && !stop; ++at) {
                if (!client.send(body.substr(at, 1))) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // For the file-part cut, the staging file must appear while the trickle goes on.
        if (c.staged) {
            EXPECT_TRUE(eventually([&] { return !incoming().empty(); }));
        }
        auto r = client.read_response();
        const auto took = std::chrono::steady_clock::now() - t0;
        // Stopped and joined before any ASSERT can return. A still-joinable std::thread destroyed
        // on return would call std::terminate.
        stop = true;
        trickle.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, api_body("UPLOAD_TIMEOUT", "Upload terlalu lambat: kurang dari 60 KiB dalam satu menit "
                                                      "terakhir. Sambungkan ulang tablet lalu coba lagi."));
        // Cut no sooner than one pace window and well before three, so the answer comes from the
        // pace rule and not the 2 s read wait.
        EXPECT_GE(took, kPaceWindow);
        EXPECT_LT(took, kPaceWindow * 3);
        // After the 408 the server closes the connection instead of reading the rest of the
        // trickle.
        EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(5) * kSlowdown));
        EXPECT_TRUE(incoming().empty());
    }
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "0");
}

TEST_F(Upload, ASteadyBodyJustAboveThePaceIsStored) {
    // A first burst that alone fills two windows, then 15 KB/s against the
    // least pace of 12 KB/s for 2.2 windows, so the last windows judged hold
    // the steady bytes alone: never cut, and stored whole.
    const auto tick = std::chrono::milliseconds(10) * kSlowdown;
    const std::size_t every = 150 * kSlowdown;  // a tick's bytes
    // Dividing durations gives a count: 600 ms × 22 / 10 / 10 ms = 132 ticks. That gives 132 × 150
    // = 19,800 steady bytes unscaled.
    const std::size_t steady = every * static_cast<std::size_t>(kPaceWindow * 22 / 10 / tick);
    // Filler after the JPEG: 2 × kPaceBytes go out in the burst, and `steady` bytes at the end are
    // sent tick by tick.
    std::string photo = small_jpeg() + std::string(2 * kPaceBytes + steady, 'z');
    const std::string body = multipart({{"metadata", meta("steady")}, {"file", photo}});
    Client client(port_);
    // The burst is everything up to where the last `steady` bytes of the photo begin. The closing
    // delimiter after the photo goes out in the ticked sends too.
    const std::size_t burst = body.find(photo) + photo.size() - steady;
    ASSERT_TRUE(client.send("POST /test/jobs-paced HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, burst)));
    // Sent on a fixed schedule, so a late wake-up catches up instead of
    // leaving a window short.
    auto next = std::chrono::steady_clock::now();
    // Each send is every bytes, or fewer for the final piece.
    for (std::size_t at = burst; at < body.size(); at += every) {
        next += tick;
        std::this_thread::sleep_until(next);
        ASSERT_TRUE(client.send(body.substr(at, every)));
    }
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    // The stored hash equals the whole photo's hash, so no byte was lost or added across the many
    // small sends.
    EXPECT_THAT(r->body, HasSubstr("\"sha256\":\"" + sha256_hex(photo) + "\""));
    EXPECT_TRUE(incoming().empty());
}

TEST_F(Upload, DroppedConnectionLeavesNoStagingFile) {
    const std::string jpeg = small_jpeg();
    // Sent straight to /v1/jobs, with the default read wait, up to the middle of the file part.
    const std::string body = multipart({{"metadata", meta("gone")}, {"file", jpeg}});
    {
        Client c(port_);
        ASSERT_TRUE(c.send("POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body.substr(0, body.find(jpeg) + jpeg.size() / 2)));
        // The staging file must exist before the Client goes out of scope, or the later empty
        // check would prove nothing.
        ASSERT_TRUE(eventually([&] { return !incoming().empty(); }));
    }  // closed mid-file
    // The server must notice the closed socket and remove the staging file on its own; eventually
    // polls for that.
    EXPECT_TRUE(eventually([&] { return incoming().empty(); }));
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), "0");
}

namespace {

// What verifying this photo reserves from the decode budget.
std::uint64_t reserved_for(const std::string& photo) {
    // Reads the photo's dimensions and the decode cost of a Tile preview, then combines that with
    // the byte count into the reservation. The sizes are dereferenced unchecked, so the photo must
    // be decodable.
    auto reader = image::ImageReader::from_bytes(photo);
    auto size = reader.dimensions();
    const PreviewSize tile[] = {PreviewSize::Tile};
    auto cost = decode_preview_cost(reader, preview_decode_size(*size, tile));
    return preview_decode_memory(photo.size(), *cost);
}

}  // namespace

// The budget holds two reservations, and the test takes all of it first. The upload can then only
// wait, and the test checks that it holds no shared lock while waiting.
TEST_F(Upload, AVerificationWaitsForTheDecodeBudgetWithoutHoldingAnyLock) {
    const std::string photo = progressive_jpeg_bytes(pattern_image(800, 600, image::PixelFormat::Rgb8));
    state_->decode_budget = std::make_unique<MemoryBudget>(reserved_for(photo) * 2);
    auto spent = state_->decode_budget->try_reserve(state_->decode_budget->capacity());
    ASSERT_TRUE(spent);

    // Runs on its own thread, since upload() blocks until the answer comes.
    auto pending = std::async(std::launch::async, [&] { return upload(multipart({{"metadata", meta("w-1")}, {"file", photo}})); });
    // Exactly one waiter shows the upload has reached the budget and is blocked there.
    ASSERT_TRUE(eventually([&] { return state_->decode_budget->waiting() == 1; }));
    // The waiting upload holds none of the locks other requests need, and
    // the server still answers them.
    { auto t = state_->transition.lock(); ASSERT_TRUE(t); }
    { auto d = state_->db.lock(); ASSERT_TRUE(d); }
    { auto m = state_->state.lock(); ASSERT_TRUE(m); }
    // A second upload with no file part is still answered while the first one waits.
    auto other = upload(multipart({{"metadata", meta("w-2")}}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 400);
    // The first upload is still waiting 50 ms later, after the three locks were taken and another
    // request was served.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    // Returning the test's reservation lets the waiting verification proceed. Afterwards nothing
    // may remain reserved.
    spent->release();
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(state_->decode_budget->in_use(), 0u);
}

TEST_F(Upload, ConcurrentVerificationsStayWithinTheDecodeBudget) {
    const std::string photo = progressive_jpeg_bytes(pattern_image(1200, 800, image::PixelFormat::Rgb8));
    // The reservation one photo's verification takes. Both capacities below are given in units of
    // it.
    const std::uint64_t each = reserved_for(photo);
    std::string truncated = photo.substr(0, photo.size() / 2);
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::uint64_t peak;  // 0: at most the capacity
    };
    // With room for two and a half photos, at most two run together and the peak stays within the
    // capacity. With half a photo's room, the test expects the peak to equal the whole capacity,
    // so an oversized photo runs alone holding all of it.
    const Case cases[] = {
        {"room for two and a half", each * 5 / 2, 0},
        {"every photo larger than the budget runs alone", each / 2, each / 2},
    };
    // Shared across both cases so every client id, and every appended suffix, is unique.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_->decode_budget = std::make_unique<MemoryBudget>(c.capacity);
        std::vector<std::future<std::optional<RawResponse>>> uploads;
        for (int i = 0; i < 6; ++i) {
            // Each photo differs after its end marker, so none is a duplicate.
            std::string body = multipart({{"metadata", meta("c-" + std::to_string(++n))}, {"file", photo + std::to_string(n)}});
            // The body is captured by value, since `body` ends with this loop iteration while the
            // thread still runs.
            uploads.push_back(std::async(std::launch::async, [this, body] { return upload(body); }));
        }
        // A photo that fails to decode gives its reservation back too.
        uploads.push_back(std::async(std::launch::async, [&] {
            return upload(multipart({{"metadata", meta("c-" + std::to_string(++n))}, {"file", truncated}}));
        }));
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            auto r = uploads[i].get();
            ASSERT_TRUE(r);
            // Futures are read in the order they were started, so the last one is the truncated
            // photo.
            EXPECT_EQ(r->status, i + 1 < uploads.size() ? 201 : 415) << r->body;
        }
        EXPECT_EQ(state_->decode_budget->in_use(), 0u);
        EXPECT_EQ(state_->decode_budget->waiting(), 0u);
        // The highest reservation seen never exceeds the capacity, in either case.
        EXPECT_LE(state_->decode_budget->peak(), c.capacity);
        if (c.peak) {
            EXPECT_EQ(state_->decode_budget->peak(), c.peak);
        }
    }
}

TEST_F(Upload, BodyByLengthOrChunkedIsStoredWhole) {
    // Larger than one read of the body, with bytes that begin the delimiter
    // but do not finish it at the seams between reads.
    std::string photo = jpeg_bytes(pattern_image(1600, 1200, image::PixelFormat::Rgb8));
    // 700,000 carriage returns, then "\r\n--kv-XyZ" and 300,000 dashes. The delimiter is
    // "\r\n--kv-XyZ-7", so a dash arrives where "-7" would finish it; the parser must hold back
    // the partial match and then pass it on as file data.
    photo += std::string(700'000, '\r') + "\r\n--kv-XyZ" + std::string(300'000, '-');
    const std::string body_of[] = {multipart({{"metadata", meta("len")}, {"file", photo}}),
                                   multipart({{"metadata", meta("chunked")}, {"file", photo}})};
    const std::string head = "POST /v1/jobs HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
    std::string chunked;
    // Chunks of 100,003 bytes with lowercase hex size lines. The odd size puts the chunk seams at
    // places other than the reads' seams.
    for (std::size_t at = 0; at < body_of[1].size(); at += 100'003) {
        auto piece = body_of[1].substr(at, 100'003);
        chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    // Both on one connection, the second sent right behind the first: the
    // first body is read to its end and not a byte further.
    Client c(port_);
    // Both requests go in one send. The second is parsed correctly only if the first body is read
    // to exactly its Content-Length.
    ASSERT_TRUE(c.send(head + "Content-Length: " + std::to_string(body_of[0].size()) + "\r\n\r\n" + body_of[0] + head +
                       "Transfer-Encoding: chunked\r\n\r\n" + chunked));
    // Answers come back in request order on the one connection.
    for (const char* id : {"len", "chunked"}) {
        SCOPED_TRACE(id);
        auto r = c.read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << r->body;
        EXPECT_THAT(r->body, HasSubstr("\"sha256\":\"" + sha256_hex(photo) + "\""));
        // The byte count equals the photo's size, so no delimiter-like bytes were dropped or
        // added.
        EXPECT_THAT(r->body, HasSubstr("\"bytes\":" + std::to_string(photo.size())));
    }
    EXPECT_TRUE(incoming().empty());
}

TEST_F(Upload, TheBodyLimitCountsTheWholeBodyWhateverItsFraming) {
    const std::string jpeg = small_jpeg();
    // Splits bytes into chunks of at most 1 MiB (1,048,576 bytes), each with its hex size line and
    // a trailing CRLF.
    auto chunked = [](std::string_view bytes) {
        std::string out;
        for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
            auto piece = bytes.substr(at, 1 << 20);
            out += fmt::format("{:x}\r\n", piece.size());
            out += piece;
            out += "\r\n";
        }
        return out;
    };
    // Sends the first `sent` bytes of a body of `size` bytes: metadata, a
    // part that is no photo filling the body, and a small photo at the end;
    // each piece of at most 1 MiB a chunk of its own when chunked.
    const std::string filler(1 << 20, 'f');
    // Builds a body of exactly `size` bytes. It takes a frame whose filler part holds one "#",
    // replaces that byte with filler, and puts the photo last. put() truncates each piece to what
    // is left of `sent`, so the send stops after exactly `sent` body bytes.
    auto send_body = [&](Client& client, const std::string& id, std::size_t size, std::size_t sent, bool by_chunks) {
        const std::string frame = multipart({{"metadata", meta(id)}, {"filler", "#"}, {"file", jpeg}});
        // The "#" is found only by its following delimiter, so no other "#" in the frame can be
        // taken for it.
        const std::size_t hole = frame.find("#\r\n--");
        std::size_t at = 0;
        auto put = [&](std::string_view piece) {
            piece = piece.substr(0, sent - at);
            at += piece.size();
            // Once `sent` is reached, pieces become empty and are skipped without sending
            // anything.
            if (piece.empty()) return true;
            return client.send(by_chunks ? chunked(piece) : std::string(piece));
        };
        bool ok = put(std::string_view(frame).substr(0, hole));
        // The frame without its "#" plus the filler adds up to `size`. For a 1,000-byte frame and
        // size 10,000, the filler is 9,001 bytes, giving 999 + 9,001 = 10,000.
        for (std::size_t left = size - (frame.size() - 1); ok && left > 0;) {
            const std::size_t n = std::min(left, filler.size());
            ok = put(std::string_view(filler).substr(0, n));
            left -= n;
        }
        ok = ok && put(std::string_view(frame).substr(hole + 1));
        // The terminating zero chunk is sent only when the whole body was sent.
        if (ok && by_chunks && sent == size) ok = client.send("0\r\n\r\n");
        return ok;
    };
    const std::string head = "POST /v1/jobs HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
    // The server's limit on a whole body; each case sits at it or just past it.
    constexpr std::size_t kLimit = http::kBodyLimit;
    // "By length, one byte over" sends only 1 MiB and is still refused, so a declared
    // Content-Length over the limit is refused before the body is read. The chunked cases must
    // send past the limit to be refused.
    const struct {
        const char* name;
        bool chunked;
        std::size_t size;
        std::size_t sent;  // body bytes sent before the answer is read
        int status;
    } cases[] = {
        {"by length, exactly the limit", false, kLimit, kLimit, 201},
        {"chunked, exactly the limit", true, kLimit, kLimit, 201},
        {"by length, one byte over", false, kLimit + 1, 1 << 20, 400},
        {"chunked, one byte over", true, kLimit + 1, kLimit + 1, 400},
        // Answered once the limit is passed, not when the body ends.
        {"chunked, far over and held just past the limit", true, kLimit + (50 << 20), kLimit + 1, 400},
    };
    int n = 0;
    int stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        ASSERT_TRUE(client.send(head + (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                                  : "Content-Length: " + std::to_string(c.size) + "\r\n\r\n")));
        ASSERT_TRUE(send_body(client, "limit-" + std::to_string(++n), c.size, c.sent, c.chunked));
        // Timed from after the sends, so the bound below measures only the wait for the answer.
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.status == 201) {
            ++stored;
        } else {
            EXPECT_EQ(r->body, api_body("MULTIPART_INVALID", "Error parsing `multipart/form-data` request"));
            // Well within the 30 s that a read of the body may wait.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        }
        // Checked after stored and refused cases alike.
        EXPECT_TRUE(incoming().empty());
    }
    // Only the two cases exactly at the limit were stored.
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), std::to_string(stored));

    // A chunk that claims more than the limit, inside the file part: refused
    // at its size line, with the staging file already made and then removed.
    const std::string start = multipart({{"metadata", meta("limit-big-chunk")}, {"file", jpeg}});
    Client client(port_);
    ASSERT_TRUE(client.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(start.substr(0, start.find(jpeg) + 100))));
    ASSERT_TRUE(eventually([&] { return !incoming().empty(); }));
    // A size line claiming the whole limit, followed by only 100 bytes. Any answer at all shows
    // the refusal does not wait for the claimed bytes.
    ASSERT_TRUE(client.send(fmt::format("{:x}\r\n", kLimit) + jpeg.substr(100, 100)));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, api_body("MULTIPART_INVALID", "Error parsing `multipart/form-data` request"));
    EXPECT_TRUE(incoming().empty());
    // The refused chunk added no job.
    EXPECT_EQ(sql("SELECT count(*) FROM jobs"), std::to_string(stored));
}
