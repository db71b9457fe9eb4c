#include "print/cups_ipp.h"

#include <cups/cups.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "print/cups_connection.h"

namespace kestrova {

namespace {

struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

std::string last_error() {
    const char* s = cupsLastErrorString();
    return (s && *s) ? std::string(s) : std::string(ippErrorString(cupsLastError()));
}

// The operator's sentence for a job the scheduler would not take, with
// CUPS's own text kept after it as the detail.
std::string refused_text(std::string_view queue, ipp_status_t status, const std::string& cups_text) {
    std::string lead;
    switch (status) {
        case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
            lead = fmt::format(
                "Antrian \"{}\" tidak menerima cetakan baru di CUPS. Terima lagi cetakan di antrian itu (cupsaccept "
                "{})",
                queue, queue);
            break;
        case IPP_STATUS_ERROR_NOT_FOUND:
            lead = fmt::format("CUPS tidak mengenal antrian \"{}\". Pilih lagi printer untuk peran ini", queue);
            break;
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_FORBIDDEN:
            lead = fmt::format("CUPS tidak mengizinkan cetakan ke antrian \"{}\"", queue);
            break;
        default: lead = fmt::format("CUPS tidak menerima cetakan ke antrian \"{}\"", queue); break;
    }
    return fmt::format("{}. Rincian dari CUPS: {}", lead, cups_text);
}

// "ipp://host:631/printers/Photo" -> "Photo".
std::string queue_of_uri(std::string_view uri) {
    for (std::string_view marker : {"/printers/", "/classes/"}) {
        if (auto at = uri.rfind(marker); at != std::string_view::npos) return std::string(uri.substr(at + marker.size()));
    }
    return {};
}

// One job of a Get-Jobs answer: the attributes this file asks for.
struct JobGroup {
    std::uint32_t number = 0;
    std::string title;                    // job-name
    std::optional<int> state;             // job-state
    std::optional<int> documents;         // number-of-documents
    std::vector<std::string> reasons;     // job-state-reasons
    std::string queue;                    // from job-printer-uri
    std::string hold_until;               // job-hold-until
};

// The jobs of a Get-Jobs answer, in its order. One group of attributes per
// job; a group ends at an attribute without a name (the separator) or at
// the end, and one without a positive job-id is left out.
std::vector<JobGroup> job_groups(ipp_t* response) {
    std::vector<JobGroup> out;
    JobGroup job;
    auto end_group = [&] {
        if (job.number > 0) out.push_back(std::move(job));
        job = JobGroup{};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        if (!name) {
            end_group();
            continue;
        }
        if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
        const std::string_view n(name);
        if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER && ippGetInteger(a, 0) > 0)
            job.number = static_cast<std::uint32_t>(ippGetInteger(a, 0));
        if (n == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) job.state = ippGetInteger(a, 0);
        if (n == "number-of-documents" && ippGetValueTag(a) == IPP_TAG_INTEGER) job.documents = ippGetInteger(a, 0);
        if (n == "job-name") {
            const char* title = ippGetString(a, 0, nullptr);
            job.title = title ? title : "";
        }
        if (n == "job-state-reasons")
            for (int i = 0, count = ippGetCount(a); i < count; ++i)
                if (const char* r = ippGetString(a, i, nullptr)) job.reasons.emplace_back(r);
        if (n == "job-printer-uri") {
            const char* uri = ippGetString(a, 0, nullptr);
            job.queue = queue_of_uri(uri ? uri : "");
        }
        if (n == "job-hold-until") {
            const char* hold = ippGetString(a, 0, nullptr);
            job.hold_until = hold ? hold : "";
        }
    }
    end_group();
    return out;
}

std::function<void(SubmitStep)>& step_hook() {
    static std::function<void(SubmitStep)> hook;
    return hook;
}

void step(SubmitStep s) {
    if (step_hook()) step_hook()(s);
}

}  // namespace

void set_submit_step_hook(std::function<void(SubmitStep)> hook) { step_hook() = std::move(hook); }

bool IppJobInfo::has_reason(std::string_view r) const {
    return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

bool IppJobInfo::held_unasked() const {
    return state == IPP_JSTATE_HELD && !has_reason("job-hold-until-specified") &&
           (hold_until.empty() || hold_until == "no-hold");
}

std::expected<std::optional<IppJobInfo>, std::string> ipp_job_info(std::uint32_t job) {
    auto conn = CupsConnection::open();
    if (!conn) return std::unexpected(conn.error());

    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttrs[] = {"job-state",         "job-printer-uri", "number-of-documents",
                                         "job-state-reasons", "job-name",        "job-hold-until"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, kAttrs);
    IppPtr response(cupsDoRequest(conn->http(), request, "/"));
    ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<IppJobInfo>{};
    if (!response || status > IPP_STATUS_OK_CONFLICTING) return std::unexpected(last_error());

    IppJobInfo info;
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM)) info.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI)) {
        const char* uri = ippGetString(a, 0, nullptr);
        info.queue = queue_of_uri(uri ? uri : "");
    }
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "number-of-documents", IPP_TAG_INTEGER))
        info.documents = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0, n = ippGetCount(a); i < n; ++i)
            if (const char* r = ippGetString(a, i, nullptr)) info.reasons.emplace_back(r);
    }
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-name", IPP_TAG_ZERO)) {
        const char* name = ippGetString(a, 0, nullptr);
        info.name = name ? name : "";
    }
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-hold-until", IPP_TAG_ZERO)) {
        const char* hold = ippGetString(a, 0, nullptr);
        info.hold_until = hold ? hold : "";
    }
    if (info.state == 0) return std::unexpected(std::string("job-state missing in the scheduler's answer"));
    return std::optional<IppJobInfo>{std::move(info)};
}

std::expected<bool, std::string> ipp_queue_exists(const std::string& queue, std::chrono::milliseconds answer_limit) {
    CupsTimeouts limits = cups_timeouts();
    limits.connect = std::min(limits.connect, answer_limit);
    limits.answer = answer_limit;
    auto conn = CupsConnection::open(limits);
    if (!conn) return std::unexpected(conn.error());
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    IppPtr response(cupsDoRequest(conn->http(), request, "/"));
    const ipp_status_t status = cupsLastError();
    if (!response) {
        if (auto why = conn->no_answer()) return std::unexpected(*why);
        if (status != IPP_STATUS_ERROR_NOT_FOUND) return std::unexpected(last_error());
    }
    if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) return std::unexpected(last_error());
    // Any other answer (even a refusal to say more) comes from a scheduler
    // that runs: only not-found says the queue is gone.
    return status != IPP_STATUS_ERROR_NOT_FOUND;
}

std::vector<StoppedJob> stopped_jobs(const std::string& queue) {
    auto conn = CupsConnection::open();
    if (!conn) return {};
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttrs[] = {"job-id", "job-state", "job-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttrs);
    IppPtr response(cupsDoRequest(conn->http(), request, "/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return {};
    std::vector<StoppedJob> stopped;
    for (auto& job : job_groups(response.get()))
        if (job.state == IPP_JSTATE_STOPPED) stopped.push_back(StoppedJob{job.number, std::move(job.title)});
    std::sort(stopped.begin(), stopped.end(),
              [](const StoppedJob& x, const StoppedJob& y) { return x.number < y.number; });
    return stopped;
}

HandoverAccount handover_account(std::uint32_t job, std::string_view title) {
    using K = HandoverAccount::Kind;
    auto info = ipp_job_info(job);
    if (!info) return {K::Silent, info.error()};
    // A number CUPS gave to another job after forgetting ours (a crash of
    // CUPS loses the jobs it had not yet written down) names nothing of ours.
    if (!*info || (*info)->name != title) return {K::Unknown, {}};
    const IppJobInfo& j = **info;
    const int documents = j.documents.value_or(0);
    if (j.state == IPP_JSTATE_CANCELED) return {K::Canceled, {}, j.queue};
    if (j.state > IPP_JSTATE_CANCELED || documents > 0) return {K::Holds, {}, j.queue};
    if (j.has_reason("job-incoming")) return {K::Incoming, {}};
    return {K::Empty, {}};
}

namespace {

// Every unfinished job of this user on every queue (Get-Jobs, my-jobs), in
// the answer's groups; the text when the scheduler could not be asked.
std::expected<std::vector<JobGroup>, std::string> my_unfinished_jobs() {
    auto conn = CupsConnection::open();
    if (!conn) return std::unexpected(conn.error());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttrs[] = {"job-id",          "job-name",          "job-state",     "number-of-documents",
                                         "job-printer-uri", "job-state-reasons", "job-hold-until"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, kAttrs);
    IppPtr response(cupsDoRequest(conn->http(), request, "/"));
    if (!response) {
        if (auto why = conn->no_answer()) return std::unexpected(*why);
    }
    // No job at all is not-found.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<JobGroup>{};
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::unexpected(last_error());
    return job_groups(response.get());
}

}  // namespace

std::expected<std::vector<std::pair<std::uint32_t, IppJobInfo>>, std::string> unfinished_jobs_titled(
    std::string_view title) {
    auto jobs = my_unfinished_jobs();
    if (!jobs) return std::unexpected(jobs.error());
    std::vector<std::pair<std::uint32_t, IppJobInfo>> out;
    for (auto& job : *jobs) {
        if (job.title != title || !job.state) continue;
        IppJobInfo info;
        info.state = *job.state;
        info.queue = std::move(job.queue);
        info.name = std::move(job.title);
        info.documents = job.documents;
        info.reasons = std::move(job.reasons);
        info.hold_until = std::move(job.hold_until);
        out.emplace_back(job.number, std::move(info));
    }
    return out;
}

std::expected<std::vector<EmptyJob>, std::string> empty_jobs() {
    auto jobs = my_unfinished_jobs();
    if (!jobs) return std::unexpected(jobs.error());
    std::vector<EmptyJob> out;
    for (auto& job : *jobs)
        if (job.documents == 0) out.push_back(EmptyJob{job.number, std::move(job.title)});
    return out;
}

std::expected<bool, std::string> job_still_empty(std::uint32_t job) {
    auto info = ipp_job_info(job);
    if (!info) return std::unexpected(info.error());
    return *info && (*info)->state < IPP_JSTATE_CANCELED && (*info)->documents == 0;
}

std::expected<void, std::string> cancel_job(std::uint32_t job) {
    auto conn = CupsConnection::open();
    if (!conn) return std::unexpected(conn.error());
    if (cupsCancelJob2(conn->http(), nullptr, static_cast<int>(job), 0) != IPP_STATUS_OK)
        return std::unexpected(last_error());
    return {};
}

bool refuses_job(int ipp_status) {
    switch (static_cast<ipp_status_t>(ipp_status)) {
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_NOT_POSSIBLE:
        case IPP_STATUS_ERROR_REQUEST_ENTITY:
        case IPP_STATUS_ERROR_REQUEST_VALUE:
        case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
        case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES:
        case IPP_STATUS_ERROR_CONFLICTING:
        case IPP_STATUS_ERROR_COMPRESSION_NOT_SUPPORTED:
        case IPP_STATUS_ERROR_COMPRESSION_ERROR:
        case IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR:
        case IPP_STATUS_ERROR_DOCUMENT_PERMISSION:
        case IPP_STATUS_ERROR_DOCUMENT_SECURITY:
        case IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE:
        case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return true;
        default: return false;
    }
}

namespace {

// The HTTP answers to a document's transfer that refuse it for what it is:
// too large for the scheduler, or not allowed.
bool refuses_transfer(http_status_t status) {
    return status == HTTP_STATUS_REQUEST_TOO_LARGE || status == HTTP_STATUS_FORBIDDEN ||
           status == HTTP_STATUS_UNAUTHORIZED;
}

// Cancels a job of this submission once its row records the cancel as the
// assistant's own; true when CUPS confirmed the cancel.
bool withdraw(const SubmitRequest& req, std::uint32_t job) {
    if (req.withdrawing && !req.withdrawing(job)) return false;
    return cancel_job(job).has_value();
}

// What became of a whole document CUPS did not answer for, read by its job
// number once CUPS answers again; see submit_document.
std::expected<std::uint32_t, PrintError> settle_unanswered(const SubmitRequest& req, std::uint32_t id) {
    auto stopping = [&] { return req.stopping && req.stopping(); };
    using K = HandoverAccount::Kind;
    std::optional<std::chrono::steady_clock::time_point> answering_since;
    for (;;) {
        // The next start asks CUPS in our place: nothing is decided without it.
        if (stopping()) return std::unexpected(PrintError::left_in_handover(std::to_string(id)));
        const HandoverAccount account = handover_account(id, req.title);
        switch (account.kind) {
            case K::Silent:
                answering_since.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            case K::Unknown: {
                PrintError e = PrintError::make(kSpoolerUncertain, kSpoolerForgotMessage);
                e.spooler_ticket = std::to_string(id);
                return std::unexpected(std::move(e));
            }
            case K::Holds: return id;
            // Nothing of ours cancelled it during this submission: someone's
            // cancel, which the result watcher tells as the job's end.
            case K::Canceled: return id;
            case K::Incoming: {
                // Still reading what went into the socket before our connection closed.
                const auto now = std::chrono::steady_clock::now();
                if (!answering_since) answering_since = now;
                if (now - *answering_since < kIncomingGrace) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    continue;
                }
                break;
            }
            case K::Empty: break;
        }
        // No document, and none coming: it can never print, whatever the
        // cancel answers (one CUPS carries out late finds the photo already
        // handed over again, under a new job; one never carried out leaves
        // an empty job for the leftovers' sweep).
        step(SubmitStep::Emptied);
        (void)withdraw(req, id);
        return std::unexpected(PrintError::cut_short(
            kPrintOperationFailed,
            fmt::format("CUPS menyimpan cetakan nomor {} tanpa dokumennya; cetakan itu dibatalkan", id), false));
    }
}

}  // namespace

std::expected<std::uint32_t, PrintError> submit_document(const SubmitRequest& req) {
    // Each wait past the answer limit goes on only while the scheduler answers
    // a fresh question: a frozen one ends the hand-over within two limits, a
    // slow one is waited for.
    CupsTimeouts limits = cups_timeouts();
    limits.patience = kSubmitPatience;
    auto opened = CupsConnection::open(limits);
    if (!opened) return std::unexpected(PrintError::no_answer(kPrintOperationFailed, opened.error()));
    std::optional<CupsConnection> conn(std::move(*opened));

    // The job is created with a request of our own on this connection, with
    // its time limit: libcups' cupsCreateJob first looks the queue up on a
    // connection of its own that waits minutes for a stopped scheduler, and
    // then reports that wait and an unknown queue alike ("No such file or
    // directory"). Asked directly, the scheduler says client-error-not-found
    // for a queue it does not have.
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     req.queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, req.title.c_str());
    cups_option_t* options = nullptr;
    int num_options = 0;
    num_options = cupsAddIntegerOption("copies", std::max(req.copies, 1), num_options, &options);
    for (auto& [name, value] : req.options)
        num_options = cupsAddOption(name.c_str(), value.c_str(), num_options, &options);
    cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
    cupsFreeOptions(num_options, options);

    IppPtr created(cupsDoRequest(conn->http(), request, "/"));
    const ipp_status_t status = cupsLastError();
    int id = 0;
    if (created && status <= IPP_STATUS_OK_CONFLICTING) {
        if (ipp_attribute_t* a = ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER)) id = ippGetInteger(a, 0);
    }
    if (id <= 0) {
        // No answer at all is the print system's silence, not a refusal.
        if (!created) {
            if (auto why = conn->no_answer())
                return std::unexpected(PrintError::no_answer(kPrintOperationFailed, *why));
        }
        if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
            return std::unexpected(PrintError::no_answer(kPrintOperationFailed, last_error()));
        // A queue that does not accept jobs created none: its own code, so the
        // job can wait for the queue rather than fail.
        const char* code = status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ? kQueueNotAccepting : kPrintOperationFailed;
        return std::unexpected(PrintError::make(code, refused_text(req.queue, status, last_error())));
    }
    const auto number = static_cast<std::uint32_t>(id);

    // From here the job exists. A document cut short can never print: the job
    // is cancelled (a cancel sent while CUPS is silent waits in its socket and
    // takes effect once it goes on; one that cannot even be sent is left to
    // the leftovers' sweep) and the photo is handed over again, whatever the
    // cancel answers.
    auto cut = [&](std::string why) -> std::expected<std::uint32_t, PrintError> {
        const auto broken = conn->no_answer();
        const bool silent_now = broken.has_value();
        // The library's own text of a broken connection is often "Success".
        if (broken) why = *broken;
        step(SubmitStep::Cut);
        // This connection may be mid-request: the cancel goes on one of its own.
        const bool cancelled = withdraw(req, number);
        return std::unexpected(PrintError::cut_short(kPrintOperationFailed, why, silent_now && !cancelled));
    };
    // CUPS refused the job for what it is: cancelled, and the job fails (or
    // waits for a queue that stopped accepting jobs).
    auto refused = [&](ipp_status_t s, const std::string& cups_text) -> std::expected<std::uint32_t, PrintError> {
        (void)withdraw(req, number);
        const char* code = s == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ? kQueueNotAccepting : kPrintOperationFailed;
        return std::unexpected(PrintError::make(code, refused_text(req.queue, s, cups_text)));
    };

    // Recorded before any of the document goes out, so a crash from here on
    // leaves the number on the job's row and no sweep cancels a sheet CUPS
    // may still print.
    if (req.created && !req.created(number)) {
        (void)cancel_job(number);
        return std::unexpected(PrintError::cut_short(
            kPrintOperationFailed, fmt::format("nomor cetakan CUPS {} tidak dapat dicatat", number), false));
    }

    step(SubmitStep::Created);
    http_status_t st = cupsStartDocument(conn->http(), req.queue.c_str(), id, req.title.c_str(), req.format.c_str(), 1);
    if (st != HTTP_STATUS_CONTINUE) {
        if (!conn->no_answer() && refuses_transfer(st))
            return refused(IPP_STATUS_ERROR_REQUEST_ENTITY, httpStatus(st));
        return cut(last_error());
    }
    std::size_t sent = 0;
    while (sent < req.document.size()) {
        std::size_t n = std::min<std::size_t>(req.document.size() - sent, 64 * 1024);
        st = cupsWriteRequestData(conn->http(), req.document.data() + sent, n);
        if (st != HTTP_STATUS_CONTINUE) {
            if (!conn->no_answer() && refuses_transfer(st))
                return refused(IPP_STATUS_ERROR_REQUEST_ENTITY, httpStatus(st));
            return cut(last_error());
        }
        sent += n;
    }
    step(SubmitStep::Written);
    // The document's end, with whatever the connection still buffers; the
    // library does not report a failed end, the connection's error does.
    if (httpWrite2(conn->http(), "", 0) < 0 || conn->no_answer()) return cut(last_error());
    step(SubmitStep::Ended);

    // Every byte and the end went out, yet that is no proof CUPS has them: a
    // stopped scheduler reads them only once it goes on. Its answer is waited
    // for while it is silent (unless the program stops); once it answers,
    // what it says of the job settles the sheet.
    conn->wait_while_silent([&] { return !(req.stopping && req.stopping()); });
    const ipp_status_t finished = static_cast<ipp_status_t>(cupsFinishDocument(conn->http(), req.queue.c_str()));
    // A wait the stop gave up can leave the library's status at success with
    // no answer read: only an answer on a sound connection accepts the sheet.
    if (finished <= IPP_STATUS_OK_CONFLICTING && !conn->no_answer()) return number;
    if (!conn->no_answer() && refuses_job(finished)) return refused(finished, last_error());
    // No answer, a broken connection, or a request CUPS could not read whole:
    // our connection goes, and CUPS's own account of the job decides.
    conn.reset();
    step(SubmitStep::Unanswered);
    return settle_unanswered(req, number);
}

}  // namespace kestrova
