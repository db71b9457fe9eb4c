#include "print/cups_ipp.h"

#include <cups/cups.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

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

std::expected<std::optional<IppJobInfo>, std::string> ipp_job_info(std::uint32_t job) {
    auto conn = CupsConnection::open();
    if (!conn) return std::unexpected(conn.error());

    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttrs[] = {"job-state", "job-printer-uri", "number-of-documents"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttrs);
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

std::expected<std::vector<EmptyJob>, std::string> empty_jobs() {
    auto conn = CupsConnection::open();
    if (!conn) return std::unexpected(conn.error());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttrs[] = {"job-id", "job-name", "number-of-documents"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttrs);
    IppPtr response(cupsDoRequest(conn->http(), request, "/"));
    if (!response) {
        if (auto why = conn->no_answer()) return std::unexpected(*why);
    }
    // No job at all is not-found.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<EmptyJob>{};
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::unexpected(last_error());
    std::vector<EmptyJob> out;
    for (auto& job : job_groups(response.get()))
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

std::expected<std::uint32_t, PrintError> submit_document(const SubmitRequest& req) {
    // Each wait past the answer limit goes on only while the scheduler answers
    // a fresh question: a frozen one ends the hand-over within two limits, a
    // slow one is waited for.
    CupsTimeouts limits = cups_timeouts();
    limits.patience = kSubmitPatience;
    auto conn = CupsConnection::open(limits);
    if (!conn) return std::unexpected(PrintError::no_answer(kPrintOperationFailed, conn.error()));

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

    // From here the job exists: a failure must not leave a half-sent job behind.
    // `whole`: the document's every byte, its end included, went out, so the
    // scheduler may hold all of it even though it did not answer.
    bool whole = false;
    auto give_up = [&](std::string why) -> std::expected<std::uint32_t, PrintError> {
        const auto silent = conn->no_answer();
        // A silent scheduler that holds the whole document may still print it:
        // the job is left to it. A cancel sent now would wait in its socket and
        // cancel the sheet once it goes on, and the leftovers' sweep leaves the
        // job alone too (CupsBackend::cancel_leftovers), though CUPS lists it
        // without a document until it has read it.
        if (silent && whole) {
            PrintError e = PrintError::make(kSpoolerUncertain, kSpoolerUncertainMessage);
            e.spooler_ticket = std::to_string(id);
            return std::unexpected(std::move(e));
        }
        // cancel_job uses a connection of its own: this one may be mid-request.
        if (cancel_job(static_cast<std::uint32_t>(id)))
            return std::unexpected(PrintError::make(
                kPrintOperationFailed,
                fmt::format("Pengiriman ke CUPS terputus; cetakan dibatalkan dan tidak tercetak. Rincian dari CUPS: {}",
                            why)));
        // A scheduler that went silent before the document's end can never
        // print it: it drops a request cut short. Its empty job is cancelled
        // once it answers again (CupsBackend::cancel_leftovers).
        if (silent) return std::unexpected(PrintError::no_answer(kPrintOperationFailed, *silent));
        return std::unexpected(PrintError::make(kSpoolerUncertain, kSpoolerUncertainMessage));
    };

    step(SubmitStep::Created);
    http_status_t st = cupsStartDocument(conn->http(), req.queue.c_str(), id, req.title.c_str(), req.format.c_str(), 1);
    if (st != HTTP_STATUS_CONTINUE) return give_up(last_error());
    std::size_t sent = 0;
    while (sent < req.document.size()) {
        std::size_t n = std::min<std::size_t>(req.document.size() - sent, 64 * 1024);
        if (cupsWriteRequestData(conn->http(), req.document.data() + sent, n) != HTTP_STATUS_CONTINUE)
            return give_up(last_error());
        sent += n;
    }
    step(SubmitStep::Written);
    // The document's end, with whatever the connection still buffers; the
    // library does not report a failed end, the connection's error does.
    if (httpWrite2(conn->http(), "", 0) < 0 || conn->no_answer()) return give_up(last_error());
    whole = true;
    // The finish then only waits for the answer.
    if (cupsFinishDocument(conn->http(), req.queue.c_str()) != IPP_STATUS_OK) return give_up(last_error());
    return static_cast<std::uint32_t>(id);
}

}  // namespace kestrova
