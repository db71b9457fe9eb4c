// The print road end to end, against a private print scheduler with
// file-backed queues: a tablet registers and uploads over HTTP, the
// print scheduler hands the job to a print thread, the sheet arrives in the queue
// as a one-page PDF of the paper's size, and the result watcher follows it to
// its end. Also: a process killed right after a hand-over was stored never
// prints that job again.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "print/cups_backend.h"
#include "base/time.h"
#include "db/database.h"
#include "image/image.h"
#include "json/json.h"
#include "print/pdf_reader.h"
#include "print/render.h"
#include "server/api_server.h"
#include "pipeline/queue_actions.h"
#include "state/devices.h"
#include "state/app_state.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/readiness.h"
#include "state/intake.h"
#include "state/job_rows.h"
#include "pipeline/result_watcher.h"
#include "pipeline/role_config.h"
#include "support/cupsd.h"
#include "support/spawn_self.h"
#include "support/temp_dir.h"


using namespace kestrova;
using kestrova::testing::CupsQueueKind;
using kestrova::testing::spawn_self;
using kestrova::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- a plain HTTP/1.1 client over a loopback socket ---------------------------

struct Reply {
    // Parsed from the status line, e.g. 201 from "HTTP/1.1 201 Created". The body holds the
    // payload with any chunked framing already removed.
    int status = 0;
    std::string body;
};

// Sends one request with Connection: close and reads until the server closes, so the reply needs
// no Content-Length parsing. Content-Length is always sent, as 0 for an empty body. Returns
// nullopt when the socket can't be made or connected, or when the reply lacks an HTTP/1.1 status
// line or the blank line ending the headers.
std::optional<Reply> http(std::uint16_t port, const std::string& method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may write only part of the request, so the loop resumes from off. MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE in the test process. On a send error the loop stops, and
    // whatever reply exists is still read.
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[8192];
    // Reads to end of stream: because of Connection: close, the server ends the stream after its
    // reply.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
    Reply r;
    // "HTTP/1.1 " is 9 characters, so the three status digits start at offset 9.
    r.status = std::stoi(raw.substr(9, 3));
    r.body = raw.substr(head_end + 4);
    // Any "chunked" in the header block switches the body to chunk decoding.
    if (raw.substr(0, head_end).find("chunked") != std::string::npos) {
        std::string plain;
        for (std::size_t pos = 0;;) {
            auto eol = r.body.find("\r\n", pos);
            if (eol == std::string::npos) break;
            // Each chunk is a hex size line, its data and a CRLF. For "5\r\nhello\r\n0\r\n\r\n"
            // the size is 5 and "hello" is appended. pos moves to eol+2+5+2, the start of "0", and
            // that zero size ends the loop. Any trailers are dropped.
            std::size_t size = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) break;
            plain += r.body.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        r.body = plain;
    }
    return r;
}

// Reads the whole file as bytes; a file that can't be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a w×h gradient: red rises with x, green with y, and blue is fixed at 90. x*255/w stays
// below 255 because x < w. value() throws if encoding fails, which fails the test.
std::string photo_jpeg(std::uint32_t w, std::uint32_t h) {
    auto img = image::Image::blank(w, h, image::PixelFormat::Rgb8);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 3;
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = 90;
        }
    return image::encode_jpeg(img, 90).value();
}

// Polls every 100 ms until the deadline, then checks once more, so a condition met during the last
// sleep still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// ---- the fixture: a state bound to a private queue, serving the tablet API ----

class PrintRoad : public ::testing::Test {
protected:
    // One CUPS daemon serves all tests, so each test adds its queues under unique_name to keep
    // them apart.
    kestrova::testing::Cupsd& cups = kestrova::testing::shared_cupsd();
    TempDir tmp;
    // Held by shared pointer because scheduler_tick takes the state that way.
    std::shared_ptr<AppState> state;
    std::unique_ptr<HttpServer> server;
    std::string queue;
    std::string second_queue;  // bound to the second role when asked for
    // Bearer token from registering tab-1, sent on every tablet call.
    std::string token;

    // Order matters here. The queue exists in CUPS before the backend binds a paper size to it,
    // and the bound roles are saved to storage and mirrored into memory before the server starts.
    // So the first upload already finds its printers.
    void start(CupsQueueKind kind, bool two_printers = false) {
        queue = cups.unique_name("Road");
        ASSERT_TRUE(cups.add_queue({.name = queue, .kind = kind}));
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st.has_value()) << st.error();
        state = std::shared_ptr<AppState>(std::move(*st));
        auto bound = state->print_backend->apply_paper_size(Role::Main, queue);
        ASSERT_TRUE(bound.has_value()) << bound.error().text();
        std::vector<RoleBinding> roles{*bound};
        if (two_printers) {
            second_queue = cups.unique_name("Road");
            ASSERT_TRUE(cups.add_queue({.name = second_queue, .kind = kind}));
            auto second = state->print_backend->apply_paper_size(Role::Second, second_queue);
            ASSERT_TRUE(second.has_value()) << second.error().text();
            roles.push_back(*second);
        }
        ASSERT_TRUE(save_roles(*state, roles, true, 2).has_value());
        {
            // The in-memory copy is set by hand alongside the stored one, under the state lock.
            auto mem = state->state.lock();
            (*mem)->roles = roles;
            (*mem)->overflow = true;
        }

        ServerOptions opt;
        // Port 0 lets the system pick a free port; bound_port reads it back and is polled until
        // nonzero.
        opt.port = 0;
        opt.host = "127.0.0.1";
        opt.threads = 2;
        server = std::make_unique<ApiServer>(*state, build_router(*state), opt);
        ASSERT_TRUE(server->start().has_value());
        ASSERT_TRUE(eventually([&] { return server->bound_port() != 0; }, std::chrono::seconds(5)));

        // Registration answers with the token; the device name given here later shows on each job
        // as device_name.
        auto reg = http(server->bound_port(), "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                        R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
        ASSERT_TRUE(reg && reg->status == 200) << (reg ? reg->body : "no answer");
        token = json::parse(reg->body)->find("token")->string;
    }

    // The crash test never calls start, so server can be null here.
    void TearDown() override {
        if (server) server->stop();
    }

    // Uploads a photo as a tablet does; the new job's id.
    // A target ("main", "second") pins the job to that printer.
    std::string upload(const std::string& client_id, const std::string& jpeg, const std::string& target = "") {
        // The body has two parts: metadata JSON and the JPEG. The metadata carries the client id,
        // one copy and a 101.6 × 152.4 mm frame, which is 4 × 6 inches. A non-empty target adds a
        // "target" field; without one the scheduler picks the printer.
        const std::string boundary = "road-7f3a";
        const std::string pinned = target.empty() ? "" : ",\"target\":\"" + target + "\"";
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n"
                           "{\"clientJobId\":\"" + client_id + "\"" + pinned +
                           ",\"copies\":1,\"frameWMm\":101.6,\"frameHMm\":152.4,\"outputIntent\":\"print\"}\r\n"
                           "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n--" + boundary + "--\r\n";
        auto r = http(server->bound_port(), "POST", "/v1/jobs",
                      {{"Authorization", "Bearer " + token},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      body);
        EXPECT_TRUE(r && r->status == 201) << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        // An empty id on failure lets callers stop at ASSERT_FALSE(id.empty()).
        if (!r || r->status != 201) return {};
        return json::parse(r->body)->find("id")->string;
    }

    std::optional<Reply> request(const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
        return http(server->bound_port(), method, path, headers, body);
    }

    // Copies the job out under the state lock, so callers never hold the lock while they act;
    // nullopt when no job has that id.
    std::optional<Job> job(const std::string& id) {
        auto mem = state->state.lock();
        for (const auto& j : (*mem)->jobs)
            if (j.id == id) return j;
        return std::nullopt;
    }

    // Runs the print scheduler and the main watcher as their threads do, until
    // the job reaches `want`.
    bool run_until(const std::string& id, JobState want, std::chrono::seconds within = std::chrono::seconds(30)) {
        // Each poll is one scheduler tick and one main watcher pass. A failing tick is recorded by
        // EXPECT, but polling goes on until the job reaches want or time runs out.
        return eventually(
            [&] {
                EXPECT_TRUE(scheduler_tick(state).has_value());
                result_watcher_pass(*state, Role::Main);
                auto j = job(id);
                return j && j->state == want;
            },
            within);
    }
};

}  // namespace

TEST_F(PrintRoad, AnUploadedPhotoPrintsAsAOnePagePdfOfThePaperAndCompletes) {
    start(CupsQueueKind::PassThrough);
    // 1500×1000 is 3:2, wider than the 2:3 sheet, so fitting it across leaves space above and
    // below.
    const std::string id = upload("booth-0001", photo_jpeg(1500, 1000));
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(run_until(id, JobState::Completed)) << "state " << to_text(job(id)->state) << " "
                                                     << job(id)->error.value_or("") << "\n"
                                                     << cups.error_log();
    const Job done = *job(id);
    const Geometry& g = *done.printed_geometry;
    EXPECT_EQ(done.printed_device_name, queue);
    // The ticket must not be of the title: form; the cancel test below parses a ticket as a CUPS
    // job number.
    EXPECT_FALSE(done.spooler_ticket->starts_with("title:"));

    // What reached the printer: one page of the paper's size, its image the
    // raster computed for the sheet at the driver's resolution.
    auto pdf = kestrova::testing::read_pdf_sheet(slurp(cups.output_path(queue)));
    ASSERT_TRUE(pdf.has_value());
    EXPECT_EQ(pdf->pages, 1);
    // 288 × 432 pt is 4 × 6 inches at 72 pt per inch, matching the 101.6 × 152.4 mm frame.
    EXPECT_NEAR(pdf->page_w_pt, 288, 0.01);
    EXPECT_NEAR(pdf->page_h_pt, 432, 0.01);
    EXPECT_EQ(pdf->width, static_cast<std::uint32_t>(mm_to_px(g.sheet_w_mm, g.dpi_x)));
    EXPECT_EQ(pdf->height, static_cast<std::uint32_t>(mm_to_px(g.sheet_h_mm, g.dpi_y)));
    // 101.6 mm is 4 inches, so 1200 px across means a 300 dpi raster; 152.4 mm likewise gives
    // 1800.
    EXPECT_EQ(pdf->width, 1200u);
    EXPECT_EQ(pdf->height, 1800u);
    ASSERT_TRUE(done.print_report);
    EXPECT_EQ(done.print_report->raster_w_px, pdf->width);
    EXPECT_EQ(done.print_report->ppd_paper, "w288h432");
    // Fitted across the printable width, centred: white above, photo in the middle.
    EXPECT_EQ(pdf->pixel(600, 100)[0], 255);
    EXPECT_LT(pdf->pixel(600, 900)[2], 140);

    // Stored, reported and logged.
    Job stored = kestrova::testing::stored_job(*state, id);
    EXPECT_EQ(stored.state, JobState::Completed);
    EXPECT_EQ(kestrova::testing::query_text(*state, "SELECT status FROM report_entries WHERE id='" + id + "'"),
              "completed");
    const std::string log = slurp(state->data_dir / "logs" / "print-jobs.log");
    EXPECT_NE(log.find("[PRINT RECEIVED] job " + id), std::string::npos);
    EXPECT_NE(log.find("[PRINT JOB] job " + id), std::string::npos);
    EXPECT_NE(log.find("[PRINT RESULT] job " + id + " · client booth-0001 · Completed"), std::string::npos);
    // The one job leaves exactly one timing sample on the main lane.
    EXPECT_EQ(lane_metrics(**state->lanes.lock(), Role::Main).samples, 1u);
}

TEST_F(PrintRoad, ASheetCancelledInThePrintSystemEndsCanceled) {
    // An offline queue keeps the sheet pending in CUPS, so the job can't finish by itself.
    start(CupsQueueKind::Offline);  // the printer never takes the sheet
    const std::string id = upload("booth-0002", photo_jpeg(600, 400));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(run_until(id, JobState::SpoolerAccepted)) << job(id)->error.value_or("");
    // An extra watcher pass confirms that a job still pending in CUPS is not moved on.
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(job(id)->state, JobState::SpoolerAccepted);  // still pending at the printer

    // The ticket is the CUPS job number, so the sheet can be cancelled directly in the print
    // system.
    ASSERT_TRUE(cups.cancel(static_cast<std::uint32_t>(std::stoul(*job(id)->spooler_ticket))));
    ASSERT_TRUE(run_until(id, JobState::Canceled, std::chrono::seconds(15)));
    EXPECT_EQ(job(id)->error, "Cetakan dibatalkan");
    EXPECT_EQ(kestrova::testing::stored_job(*state, id).state, JobState::Canceled);
}

// ---- a hand-over cut off by a killed process ----------------------------------------

namespace {

// Carries the temp directory to the child; its presence also tells the helper test that it runs as
// the child.
constexpr const char* kHelperEnv = "KESTROVA_PRINT_ROAD_CRASH_DIR";

// The child's backend: tells the parent the print thread runs, then hangs,
// so the process is killed with the hand-over stored and nothing printed.
class HangingBackend final : public PrintBackend {
public:
    // Marker path the child writes when print_job starts; the parent polls for it.
    explicit HangingBackend(fs::path marker) : marker_(std::move(marker)) {}
    bool is_mock() const override { return false; }
    std::optional<std::string> platform_notice() const override { return std::nullopt; }
    std::expected<std::vector<QueueInfo>, PrintError> list_queues() override { return std::vector<QueueInfo>{}; }
    // Only print_job matters to the crash test; the other overrides give fixed answers, with every
    // spooler status pending.
    std::expected<RoleBinding, PrintError> apply_paper_size(Role, const std::string&) override {
        return std::unexpected(PrintError::make(kPanelFailed, "-"));
    }
    std::expected<std::optional<RoleBinding>, PrintError> choose_printer(Role,
                                                                         const std::optional<RoleBinding>&) override {
        return std::optional<RoleBinding>{};
    }
    std::expected<RoleBinding, PrintError> refresh_binding(const RoleBinding& b) override { return b; }
    std::optional<PrinterAttention> printer_attention(const RoleBinding&) override { return std::nullopt; }
    // Writes the marker, then sleeps forever. The process thus sits inside the print thread until
    // SIGKILL, after the hand-over is stored and before anything reaches CUPS.
    std::expected<PrintOutcome, PrintError> print_job(const RoleBinding&, const Job&, const HandoverHooks&) override {
        std::ofstream(marker_) << "printing";
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::expected<SpoolerStatus, PrintError> spooler_job_status(const std::string&, const std::string&,
                                                                const std::string&) override {
        return SpoolerStatus::pending();
    }
    std::expected<PrintOutcome, PrintError> print_calibration_sheet(const RoleBinding&) override {
        return std::unexpected(PrintError::make(kRenderFailed, "-"));
    }

private:
    fs::path marker_;
};


}  // namespace

// Runs only as the child of the crash test (disabled in ordinary runs).
TEST(PrintRoadCrashHelper, DISABLED_DispatchesUntilKilled) {
    // Without the variable the test skips, so running disabled tests in an ordinary run does
    // nothing.
    const char* dir = std::getenv(kHelperEnv);
    if (!dir) GTEST_SKIP() << "runs only as the child of PrintRoad.AKilledHandOverIsSettledByCupsAndHandedOverOnce";
    auto st = open_app_state(fs::path(dir) / "data", fs::path(dir) / "photos", make_cups_backend());
    ASSERT_TRUE(st.has_value()) << st.error();
    std::shared_ptr<AppState> state(std::move(*st));
    // The backend is swapped after opening, so any print task the scheduler starts ends in
    // HangingBackend.
    state->print_backend = std::make_shared<HangingBackend>(fs::path(dir) / "printing");
    // Ticks every 300 ms; the loop never ends on its own, only by the parent's kill.
    for (;;) {
        ASSERT_TRUE(scheduler_tick(state).has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

TEST_F(PrintRoad, AKilledHandOverIsSettledByCupsAndHandedOverOnce) {
    queue = cups.unique_name("Road");
    ASSERT_TRUE(cups.add_queue({.name = queue}));
    // A fixed id lets the parent find the job in the child's database.
    const std::string id = "3f0c2a8e-5b7d-4e1f-9a6b-0c1d2e3f4a5b";
    {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st.has_value()) << st.error();
        auto bound = (*st)->print_backend->apply_paper_size(Role::Main, queue);
        ASSERT_TRUE(bound.has_value()) << bound.error().text();
        ASSERT_TRUE(save_roles(**st, {*bound}, true, 2).has_value());
        // The job is stored Queued, with one copy and its photo copied into the photos directory,
        // as an upload would leave it.
        Job j = kestrova::testing::make_job(id, JobState::Queued, static_cast<std::int64_t>(now_ms()));
        j.copies = 1;
        kestrova::testing::write_text(tmp / "photo.jpg", photo_jpeg(300, 200));
        auto in = insert_job(**st, "tab-1", j, tmp / "photo.jpg", tmp / "photos" / "photo.jpg");
        ASSERT_TRUE(in.has_value()) << in.error();
    }  // closed: the child takes the single-instance lock

    // Reruns this binary filtered to the helper, with the variable pointing at this test's temp
    // directory.
    pid_t child = spawn_self("PrintRoadCrashHelper.*", std::string(kHelperEnv) + "=" + tmp.path().string());
    ASSERT_GT(child, 0);
    // Waits up to 20 s for the marker; printing records whether the child reached the print
    // thread.
    const bool printing = eventually([&] { return fs::exists(tmp / "printing"); }, std::chrono::seconds(20));
    if (printing) {
        // The hand-over is stored before the print thread runs.
        auto db = Database::open(tmp / "data" / "assistant.sqlite3");
        ASSERT_TRUE(db.has_value());
        auto s = (*db)->prepare("SELECT json_extract(json,'$.state') FROM jobs WHERE id=?1");
        ASSERT_TRUE(s.has_value());
        s->bind(1, id);
        ASSERT_TRUE(s->step().value_or(false));
        EXPECT_EQ(s->text(0), "spooling");
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(printing) << "the child never reached the print thread";
    // WIFSIGNALED confirms the child ended by the signal rather than by exiting.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Restarted: the job stays in the hand-over until CUPS is asked; CUPS
    // holds nothing of it (no number was recorded, no job has its title), so
    // it waits to be handed over again, once.
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st.has_value()) << st.error();
    state = std::shared_ptr<AppState>(std::move(*st));
    int started = 0;
    // The callback receives each task the scheduler would start; the comma expression counts it,
    // then returns true.
    auto tick = [&] { ASSERT_TRUE(scheduler_tick(state, [&](PrintTask) { return ++started, true; }).has_value()); };
    // Three ticks start nothing: a job left in Spooling is not handed over again until the watcher
    // has checked CUPS.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(started, 0) << "nothing moves before CUPS is asked";
    ASSERT_TRUE(job(id).has_value());
    EXPECT_EQ(job(id)->state, JobState::Spooling);
    // The watcher finds nothing in CUPS for the job and returns it to WaitingPrinter, both in
    // memory and in storage.
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(job(id)->state, JobState::WaitingPrinter);
    EXPECT_EQ(kestrova::testing::stored_job(*state, id).state, JobState::WaitingPrinter);
    // Now the job is started, once only across three more ticks.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(started, 1);
    // -W all lists finished and pending jobs alike, so empty output means no sheet from the killed
    // process ever reached the queue.
    auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, "");  // nothing of the killed hand-over reached the printer
}

TEST_F(PrintRoad, AReprintPrintsAgainAndARevokedTabletIsRefused) {
    start(CupsQueueKind::PassThrough);
    const std::string id = upload("booth-0100", photo_jpeg(900, 600));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(run_until(id, JobState::Completed));
    // Kept to check that the reprint gets its own CUPS job.
    const std::string first_ticket = *job(id)->spooler_ticket;
    // Removing the output ensures the PDF read below comes from the reprint.
    fs::remove(cups.output_path(queue));

    // The operator prints the stored photo once more from the gallery.
    ASSERT_TRUE(reprint_job(*state, id, 1).has_value());
    std::string again;
    {
        auto mem = state->state.lock();
        for (const auto& j : (*mem)->jobs)
            if (j.reprint_of == id) again = j.id;
    }
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(run_until(again, JobState::Completed));
    EXPECT_NE(*job(again)->spooler_ticket, first_ticket);
    auto pdf = kestrova::testing::read_pdf_sheet(slurp(cups.output_path(queue)));
    ASSERT_TRUE(pdf.has_value()) << "the reprint reached the printer";
    EXPECT_EQ(pdf->pages, 1);

    // Revoked: the tablet's token stops working at once.
    ASSERT_TRUE(revoke_device(*state, "tab-1").has_value());
    // Status is looked up by client job id; after revocation the same token gets 401
    // TOKEN_INVALID.
    auto status = request("GET", "/v1/jobs/booth-0100", {{"Authorization", "Bearer " + token}}, "");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 401);
    EXPECT_NE(status->body.find("TOKEN_INVALID"), std::string::npos) << status->body;
    const std::string boundary = "road-7f3a";
    // The body holds only the closing boundary. A 401 rather than an error about the body shows
    // the token is refused before the upload is read.
    auto refused = request("POST", "/v1/jobs",
                        {{"Authorization", "Bearer " + token},
                         {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                        "--" + boundary + "--\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(PrintRoad, AQueueThatRefusesJobsHoldsThemUntilItAcceptsAgain) {
    start(CupsQueueKind::PassThrough, true);
    // The main queue now refuses new jobs while the second still accepts them.
    ASSERT_TRUE(cups.reject(queue));
    // One job pinned to the main printer, two left free for the scheduler to place.
    const std::string pinned = upload("booth-0200", photo_jpeg(600, 400), "main");
    const std::string autos[] = {upload("booth-0201", photo_jpeg(600, 400)), upload("booth-0202", photo_jpeg(600, 400))};
    ASSERT_FALSE(pinned.empty());

    // As the threads run it: the scheduler (whose first tick comes before any
    // probe, so the refusal meets the submission itself), both result
    // watchers and the attention probe. No job may end badly on the way.
    std::vector<std::string> ended_badly;
    // One turn runs every pass once, then records each job in a terminal state other than
    // Completed. A job is recorded again on every turn it is seen.
    auto turn = [&] {
        EXPECT_TRUE(scheduler_tick(state).has_value());
        result_watcher_pass(*state, Role::Main);
        result_watcher_pass(*state, Role::Second);
        attention_pass(*state);
        auto mem = state->state.lock();
        for (const auto& j : (*mem)->jobs)
            if (is_terminal(j.state) && j.state != JobState::Completed)
                ended_badly.push_back(j.client_job_id + " " + std::string(to_text(j.state)) + " " + j.error.value_or(""));
    };
    auto settled = [&](const std::string& id, JobState want) {
        auto j = job(id);
        return j && j->state == want;
    };
    // Expected refusal text, naming the main queue twice; route_note carries it after the "Printer
    // utama: " prefix.
    const std::string refusing =
        "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto "
        "bisa dicetak, di halaman CUPS http://localhost:631/printers/" + queue + " atau dengan perintah cupsaccept " +
        queue + ".";

    ASSERT_TRUE(eventually(
        [&] {
            turn();
            return settled(autos[0], JobState::Completed) && settled(autos[1], JobState::Completed) &&
                   settled(pinned, JobState::WaitingPrinter);
        },
        std::chrono::seconds(30)))
        << "pinned " << to_text(job(pinned)->state) << " " << job(pinned)->error.value_or("") << "\n"
        << cups.error_log();
    // Five more turns show that the pinned job keeps waiting and that nothing fails later.
    for (int i = 0; i < 5; ++i) turn();
    EXPECT_EQ(ended_badly, std::vector<std::string>{});

    // The automatic jobs went to the other printer.
    for (const auto& id : autos) EXPECT_EQ(job(id)->printed_device_name, second_queue);

    // The pinned one was refused at its submission and waits, unsent, as it
    // was before its placement, saying why; its tablet hears that it waits.
    const std::string log = slurp(state->data_dir / "logs" / "print-jobs.log");
    EXPECT_NE(log.find("[PRINT JOB] job " + pinned), std::string::npos);
    // The log keeps the refusal met when the pinned job was submitted.
    EXPECT_NE(log.find("Result: QUEUE_NOT_ACCEPTING: "), std::string::npos);
    Job waiting = *job(pinned);
    EXPECT_EQ(waiting.state, JobState::WaitingPrinter);
    EXPECT_EQ(waiting.route_note, "Printer utama: " + refusing);
    EXPECT_EQ(waiting.device_name, "Booth 1");
    // A job waiting on a refusing queue carries no error; the reason sits in route_note.
    EXPECT_EQ(waiting.error, std::nullopt);
    EXPECT_EQ(kestrova::testing::stored_job(*state, pinned).state, JobState::WaitingPrinter);
    // The report entry stays pending, neither completed nor failed.
    EXPECT_EQ(kestrova::testing::query_text(*state, "SELECT status FROM report_entries WHERE id='" + pinned + "'"),
              "pending");
    auto status = request("GET", "/v1/jobs/booth-0200", {{"Authorization", "Bearer " + token}}, "");
    ASSERT_TRUE(status && status->status == 200);
    EXPECT_EQ(json::parse(status->body)->find("state")->string, "waitingPrinter") << status->body;
    // The refused submission left nothing in the main queue.
    auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, "");

    // Accepting again, the pinned job prints there.
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsaccept", {queue}));
    ASSERT_TRUE(eventually(
        [&] {
            turn();
            return settled(pinned, JobState::Completed);
        },
        std::chrono::seconds(30)))
        << "pinned " << to_text(job(pinned)->state) << " " << job(pinned)->route_note.value_or("");
    EXPECT_EQ(job(pinned)->printed_device_name, queue);
    EXPECT_EQ(ended_badly, std::vector<std::string>{});
}
