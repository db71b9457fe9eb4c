#pragma once
// A private CUPS scheduler for the test suites.
//
// One cupsd per test process, started on first use and stopped when the
// process ends. It runs from a fresh temporary folder (its own ServerRoot,
// spool, cache, state and logs), listens only on 127.0.0.1 and a free port,
// and every client of the process (the CUPS tools started by the code under
// test, and libcups) is pointed at it through CUPS_SERVER.
//
// Queues are file-backed: a test photo PPD with real paper sizes (4x6 in,
// 4x6 in borderless, A6, A4, each with its ImageableArea) whose filter hands
// the document through unchanged, so the bytes that reach the printer can be
// read back from `output_path(queue)`. Other kinds reach the cases a real
// printer produces: a filter that reports media-empty, one that reports the
// printer offline, and a backend that refuses every job (the job is aborted).
//
// Usage in a suite:
//     auto& cups = kestrova::testing::shared_cupsd();   // starts it once
//     auto q = cups.add_queue({.name = cups.unique_name("Photo")});
//
// Queue names are unique per test (unique_name) so job histories never mix.
//
// libcups reads CUPS_SERVER once per thread: call shared_cupsd() before the
// first libcups call of the test process (a fixture's constructor is early enough).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrova::testing {

// The output of a finished child process.
struct ProcessResult {
    int exit_code = -1;  // -1 when it was killed or could not start
    std::string out;
    std::string err;
};

// Runs a program by its absolute path with an argument array (no shell),
// stdin from /dev/null, both outputs collected; killed after `limit`.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

enum class CupsQueueKind {
    PassThrough,  // prints the document unchanged onto the file device
    MediaEmpty,   // prints, and leaves the printer reporting media-empty-error
    Offline,      // reports offline-report and waits while the job is processing (cancel it)
    FailingFilter,  // the filter fails: the job stops (processing-stopped)
    FailingBackend, // the backend refuses the job; error policy abort-job aborts it
};

struct CupsQueueOptions {
    std::string name;
    std::string description;  // printer-info; the name when empty
    CupsQueueKind kind = CupsQueueKind::PassThrough;
    std::optional<std::string> default_page_size;  // sets PageSize as the queue's default
    bool with_ppd = true;  // false: a raw queue without PPD
};

struct CupsdConfig {
    // Writes queues and jobs to disk at every change (DirtyCleanInterval 0).
    // False keeps CUPS's default (up to 30 s later), as Debian's cupsd.conf
    // does: a scheduler killed then forgets what it had not written.
    bool write_at_once = true;
    // Keeps a job's document after it ends (CUPS's default, a day). False:
    // removed at once (PreserveJobFiles No, a booth's privacy choice), and
    // every ended job then reads 0 documents, cancelled ones too.
    bool keep_job_files = true;
};

class Cupsd {
public:
    // Starts a scheduler in a fresh folder; the text says why it could not.
    static std::expected<std::unique_ptr<Cupsd>, std::string> start(CupsdConfig config = {});
    ~Cupsd();
    Cupsd(const Cupsd&) = delete;
    Cupsd& operator=(const Cupsd&) = delete;

    // "127.0.0.1:<port>", the value of CUPS_SERVER.
    const std::string& server() const { return server_; }
    const std::filesystem::path& root() const { return root_; }
    pid_t pid() const { return pid_; }

    // A queue name not used before in this process: "<prefix>_<n>".
    std::string unique_name(const std::string& prefix);

    // Creates (or replaces) a queue and enables it, accepting jobs.
    std::expected<void, std::string> add_queue(const CupsQueueOptions& queue);
    std::expected<void, std::string> remove_queue(const std::string& name);
    // cupsdisable, with an optional reason ("-r").
    std::expected<void, std::string> pause(const std::string& name, const std::string& reason = "");
    std::expected<void, std::string> resume(const std::string& name);
    // cupsreject / cupsaccept.
    std::expected<void, std::string> reject(const std::string& name);

    // The file the queue's device writes; each job overwrites it.
    std::filesystem::path output_path(const std::string& name) const;

    // Submits a file with lp and gives the CUPS job number.
    std::expected<std::uint32_t, std::string> submit(const std::string& queue, const std::filesystem::path& file,
                                                     const std::string& title,
                                                     const std::vector<std::string>& options = {});
    // Cancels a job with the cancel tool.
    std::expected<void, std::string> cancel(std::uint32_t job);

    // Runs a CUPS client tool (lpadmin, lp, cancel, ...) against this scheduler;
    // a non-zero exit gives its error output as the failure.
    std::expected<std::string, std::string> tool(const std::string& path, const std::vector<std::string>& args);

    // Tail of the scheduler's error log, for failure messages.
    std::string error_log() const;

    // Ends the scheduler as a service stop does (SIGTERM); connections are
    // refused until start_again starts it in the same folder and on the same
    // port, with its queues and jobs.
    void stop();
    // Ends the scheduler as a crash or a power cut does (SIGKILL); its
    // filters go on. start_again starts it as after stop.
    void kill();
    std::expected<void, std::string> start_again();

    // How many sheets titled `title` the pass-through queues printed.
    int sheets_printed(const std::string& title) const;

private:
    Cupsd() = default;
    std::expected<void, std::string> launch();

    CupsdConfig config_;
    std::filesystem::path root_;
    std::string server_;
    pid_t pid_ = -1;
    int port_ = 0;  // once started, every start uses it again
    unsigned next_name_ = 0;
};

// Stops the scheduler's process (SIGSTOP) for its lifetime, and lets it go on
// (SIGCONT) when it ends. Meanwhile the scheduler still takes connections (the
// system queues them for it) and answers none, as a hung scheduler does.
class SchedulerStopped {
public:
    explicit SchedulerStopped(const Cupsd& cups);
    ~SchedulerStopped();
    SchedulerStopped(const SchedulerStopped&) = delete;
    SchedulerStopped& operator=(const SchedulerStopped&) = delete;

private:
    pid_t pid_;
};

// Ends the scheduler (Cupsd::stop) for its lifetime and starts it again when
// it ends, as a service stopped and started again, or a crash and a restart.
class SchedulerDown {
public:
    explicit SchedulerDown(Cupsd& cups) : cups_(cups) { cups_.stop(); }
    ~SchedulerDown();
    SchedulerDown(const SchedulerDown&) = delete;
    SchedulerDown& operator=(const SchedulerDown&) = delete;

private:
    Cupsd& cups_;
};

// The scheduler shared by every test of the process. Started on the first
// call (and CUPS_SERVER set for the whole process); stopped at exit. A failure
// to start ends the process with the reason: every print test needs it.
Cupsd& shared_cupsd();

}  // namespace kestrova::testing
