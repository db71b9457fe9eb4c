#include "print/cups_backend.h"

#include <cups/ipp.h>

#include "print/render.h"
#include "print/printer_match.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/time.h"
#include "print/cups_connection.h"
#include "print/cups_ipp.h"

namespace kestrova {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

constexpr const char* kOfflineMessage =
    "Komputer melaporkan printer ini offline. Periksa daya dan kabelnya. Cetakan yang dikirim menunggu di antrean "
    "komputer sampai printer tersambung.";
// The paused and refusing texts name the queue's own page on CUPS's web
// interface and the command that sets it going again.
constexpr const char* kPausedMessage =
    "Antrean printer ini dijeda di komputer. Lanjutkan antreannya agar cetakan keluar, di halaman CUPS "
    "http://localhost:631/printers/{0} atau dengan perintah cupsenable {0}.";
// How every refusing text begins, whichever queue it names: the text is told
// apart by it (attention_refuses_jobs).
constexpr std::string_view kRefusingLead = "Antrean printer ini menolak cetakan baru di komputer.";
constexpr const char* kRefusingWayOut =
    "Izinkan antreannya menerima cetakan lagi agar foto bisa dicetak, di halaman CUPS "
    "http://localhost:631/printers/{0} atau dengan perintah cupsaccept {0}.";
constexpr const char* kSpoolerSilentMessage =
    "Sistem cetak (CUPS) tidak menjawab atau tidak berjalan. Foto menunggu di asisten dan dicetak begitu CUPS "
    "menjawab lagi; periksa CUPS di komputer ini (systemctl status cups).";
constexpr const char* kProblemMessage =
    "Printer ini melaporkan masalah. Periksa kertas, pita atau tinta, dan penutupnya.";

constexpr const char* kRendererMissing = "penggambar lembar cetak belum terpasang";
constexpr const char* kPanelMissing = "dialog printer belum tersedia";

// lpstat's words for a print system with no queue at all.
bool no_destinations(const PrintError& e) { return e.message.find("No destinations added") != std::string::npos; }

// Whether `lpstat ... -a {queue}` output holds the queue's accept line: the
// tool writes the queue's own lines first, so output cut short by a queue
// removed between its two questions lacks it and says nothing of the queue.
bool has_accept_line(std::string_view output, std::string_view queue) {
    for (auto line : split_lines(output)) {
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        auto w = split_words(line);
        if (w.size() >= 3 && w[0] == queue &&
            ((w[1] == "accepting" && w[2] == "requests") || (w[1] == "not" && w[2] == "accepting")))
            return true;
    }
    return false;
}

std::string unknown_printer_text(std::string_view name) {
    return fmt::format("CUPS tidak mengenal printer bernama \"{}\". Antrian tanpa driver (driverless) belum didukung.",
                       name);
}

PrintError role_unavailable(const RoleBinding& b) {
    return PrintError::make(kRoleUnavailable,
                            fmt::format("{}: {}", b.display_name, job_block_reason(b.health).value_or("")));
}

}  // namespace

std::optional<std::string> job_block_reason(const RoleHealth& health) {
    if (health.kind == RoleHealth::Kind::Missing) return std::string(kPrinterGoneJobReason);
    return health_block_reason(health);
}

std::optional<PrinterAttention> attention_from_lpstat(std::string_view output, std::string_view queue) {
    auto lines = split_lines(output);
    bool disabled = !lines.empty() && lines.front().find("disabled") != std::string_view::npos;
    std::vector<std::string_view> words;
    for (auto line : lines) {
        auto lead = line;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
        if (starts_with(lead, "Alerts:")) {
            words = split_words(lead.substr(7));
            break;
        }
    }
    // The accept line (`lpstat -a`) after the queue's own lines: a queue that
    // refuses jobs takes no print at all, whatever else it reports.
    for (auto line : lines) {
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        auto w = split_words(line);
        if (w.size() >= 4 && w[1] == "not" && w[2] == "accepting" && w[3] == "requests")
            return attention_refusing_jobs(queue);
    }
    auto any = [&](auto pred) {
        for (auto w : words)
            if (pred(w)) return true;
        return false;
    };
    if (any([](std::string_view w) { return starts_with(w, "offline") || starts_with(w, "shutdown"); }))
        return PrinterAttention{"offline", kOfflineMessage};
    if (disabled || any([](std::string_view w) { return starts_with(w, "paused"); }))
        return PrinterAttention{"paused", fmt::format(kPausedMessage, queue)};
    static constexpr std::string_view kProblems[] = {"media-empty",        "media-needed",        "media-jam",
                                                     "door-open",          "cover-open",          "input-tray-missing",
                                                     "marker-supply-empty", "toner-empty"};
    if (any([](std::string_view w) {
            for (auto p : kProblems)
                if (starts_with(w, p)) return true;
            return ends_with(w, "-error");
        }))
        return attention_problem();
    return std::nullopt;
}

namespace {

// Each job number in `form`, listed as "a", "a dan b", "a, b dan c".
std::string number_list(const std::vector<std::uint32_t>& numbers, std::string_view form = "{}") {
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += i + 1 == numbers.size() ? " dan " : ", ";
        out += fmt::format(fmt::runtime(form), numbers[i]);
    }
    return out;
}

}  // namespace

PrinterAttention attention_stopped_jobs(const std::vector<std::uint32_t>& jobs, StoppedJobRoute route,
                                        const std::vector<std::uint32_t>& holding) {
    const bool one = jobs.size() == 1;
    const std::string them = one ? "cetakan itu" : "cetakan-cetakan itu";
    std::string lead = one ? fmt::format("Satu cetakan berhenti di antrean CUPS printer ini (nomor {})", jobs.front())
                           : fmt::format("{} cetakan berhenti di antrean CUPS printer ini (nomor {})", jobs.size(),
                                         number_list(jobs));
    std::string what;
    switch (route) {
        case StoppedJobRoute::Here:
            what = "cetakan baru tetap dikirim ke antrean ini, dan CUPS mencetaknya melewati cetakan yang berhenti itu";
            break;
        case StoppedJobRoute::PinnedOnly:
            what = "cetakan otomatis hanya dikirim ke printer utama; cetakan yang dikirim khusus ke printer ini tetap "
                   "masuk ke antreannya, dan CUPS mencetaknya melewati cetakan yang berhenti itu";
            break;
        case StoppedJobRoute::Elsewhere: {
            // Only our own sheets among them hold the printer; name those when
            // not all of them are.
            const std::string held = holding.empty() || holding.size() == jobs.size()
                                         ? them
                                         : fmt::format("cetakan nomor {}", number_list(holding));
            what = fmt::format("selama antrean dibagi, printer ini dihitung sibuk: asisten mengirim cetakan otomatis "
                               "ke printer lain sampai {} diulangi atau dibatalkan, tetapi cetakan yang dikirim khusus "
                               "ke printer ini tetap masuk ke antreannya",
                               held);
            break;
        }
    }
    // One restart a job (lp takes one), one cancel for them all.
    const std::string restart = number_list(jobs, "lp -i {} -H restart");
    const std::string cancel = fmt::format("{}", fmt::join(jobs, " "));
    return PrinterAttention{
        "jobStopped",
        fmt::format("{}; {}. Periksa printernya, lalu ulangi atau batalkan {} di halaman CUPS "
                    "http://localhost:631/jobs, atau dengan perintah {}{} atau cancel {}.",
                    lead, what, them, restart, one ? "" : ",", cancel),
        StoppedJobs{route, jobs, route == StoppedJobRoute::Elsewhere ? holding : std::vector<std::uint32_t>{}}};
}

RoleHealth queue_health(const QueueState& q) {
    if (!q.enabled) return RoleHealth::offline(q.reason.empty() ? kQueuePausedDetail : q.reason);
    if (!q.accepting) {
        std::string detail(kQueueRejectingDetail);
        // "Rejecting Jobs" is what CUPS says when nobody gave a reason.
        if (!q.reject_reason.empty() && q.reject_reason != "Rejecting Jobs") detail += ": " + q.reject_reason;
        return RoleHealth::offline(std::move(detail));
    }
    return RoleHealth::ok();
}

bool queue_refuses_jobs(const RoleHealth& health) {
    return health.kind == RoleHealth::Kind::Offline && starts_with(health.detail, kQueueRejectingDetail);
}

PrinterAttention attention_spooler_silent() { return PrinterAttention{std::string(kSpoolerSilentCode), kSpoolerSilentMessage}; }

bool spooler_silent(const std::optional<PrinterAttention>& attention) {
    return attention && attention->code == kSpoolerSilentCode;
}

PrinterAttention attention_problem() { return PrinterAttention{"attention", kProblemMessage}; }

PrinterAttention attention_refusing_jobs(std::string_view queue) {
    return PrinterAttention{"attention", fmt::format("{} {}", kRefusingLead, fmt::format(kRefusingWayOut, queue))};
}

bool attention_refuses_jobs(const std::optional<PrinterAttention>& attention) {
    return attention && attention->code == "attention" && starts_with(attention->message, kRefusingLead);
}

std::shared_ptr<CupsBackend> make_cups_backend(std::shared_ptr<PrintPanel> panel) {
    auto backend = std::make_shared<CupsBackend>();
    backend->set_sheet_renderer(std::make_shared<PdfSheetRenderer>());
    if (panel) backend->set_print_panel(std::move(panel));
    return backend;
}

CupsBackend::CupsBackend(CupsToolPaths tools) : tools_(std::move(tools)) {}

void CupsBackend::set_print_panel(std::shared_ptr<PrintPanel> panel) {
    std::lock_guard g(parts_mutex_);
    panel_ = std::move(panel);
}

void CupsBackend::set_sheet_renderer(std::shared_ptr<SheetRenderer> renderer) {
    std::lock_guard g(parts_mutex_);
    renderer_ = std::move(renderer);
}

std::shared_ptr<PrintPanel> CupsBackend::panel() const {
    std::lock_guard g(parts_mutex_);
    return panel_;
}

std::shared_ptr<SheetRenderer> CupsBackend::renderer() const {
    std::lock_guard g(parts_mutex_);
    return renderer_;
}

// ---- queue list and attention ---------------------------------------------

std::expected<std::string, PrintError> CupsBackend::ask_tool(const std::string& path,
                                                           const std::vector<std::string>& args) {
    const auto quick = std::min(tools_.probe_limit, tools_.limit);
    auto out = run_cups_tool(path, args, quick);
    if (out || !tool_timed_out(out.error())) return out;
    if (!scheduler_answers(quick)) return std::unexpected(PrintError::no_answer(kExecFailed, out.error().message));
    // Slow, not silent.
    return run_cups_tool(path, args, tools_.limit);
}

bool CupsBackend::spooler_answers() { return scheduler_answers(tools_.probe_limit); }

std::expected<std::vector<QueueInfo>, PrintError> CupsBackend::list_queues() {
    auto listed = ask_tool(tools_.lpstat, {"-p", "-a"});
    if (!listed && !no_destinations(listed.error())) return std::unexpected(listed.error());
    std::vector<QueueInfo> out;
    for (auto& q : listed ? parse_queue_states(*listed) : std::vector<QueueState>{}) {
        QueueInfo info;
        info.name = q.name;
        auto ppd = read_ppd(q.name);
        info.model = (ppd && ppd->nick_name) ? *ppd->nick_name : q.name;
        info.device_uri = lpoptions_value(tools_, q.name, "device-uri").value_or("");
        info.enabled = q.enabled;
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<PrinterAttention> CupsBackend::printer_attention(const RoleBinding& binding) {
    return probe_queue(binding).attention;
}

std::expected<bool, std::string> CupsBackend::confirm_queue(const std::string& queue,
                                                           const std::optional<PrintError>& failure) {
    if (failure && tool_timed_out(*failure)) return std::unexpected(failure->message);
    if (!valid_queue_name(queue)) return false;
    return ipp_queue_exists(queue, tools_.probe_limit);
}

QueueProbe CupsBackend::probe_queue(const RoleBinding& binding) {
    const auto& queue = binding.device_name;
    if (!valid_queue_name(queue)) return {};
    // One call: the queue's state and alerts, then whether it accepts jobs.
    auto out = run_queue_tool(tools_.lpstat, queue, {"-l", "-p", queue, "-a", queue}, tools_.probe_limit);
    // Output without the accept line was cut short (the queue went between
    // the tool's two questions): read as a failure, never as a queue that
    // accepts jobs.
    if (out && !has_accept_line(*out, queue)) out = std::unexpected(PrintError::make(kExecFailed, *out));
    if (!out) {
        // lpstat says "Invalid destination name" alike for a queue removed
        // meanwhile and for a scheduler it could not reach.
        auto known = confirm_queue(queue, out.error());
        if (!known) return {attention_spooler_silent(), std::nullopt};
        if (!*known) return {std::nullopt, RoleHealth::missing()};
        return {};
    }
    QueueProbe probe;
    for (const auto& q : parse_queue_states(*out))
        if (q.name == queue) probe.queue_health = queue_health(q);
    probe.attention = attention_from_lpstat(*out, queue);
    // A job stopped by its filter or printer leaves the queue enabled and
    // accepting, going on with its other jobs; the stopped one waits until
    // someone restarts or cancels it. Its text is worded here as for a
    // printer that takes every new sheet; the attention pass words it again
    // once it knows where routing sends them.
    if (!probe.attention) {
        probe.stopped_jobs = stopped_jobs(queue);
        if (!probe.stopped_jobs.empty()) {
            std::vector<std::uint32_t> numbers;
            for (const auto& job : probe.stopped_jobs) numbers.push_back(job.number);
            probe.attention = attention_stopped_jobs(numbers, StoppedJobRoute::Here);
        }
    }
    return probe;
}

// ---- queue details and paper ------------------------------------------------

ResolvedBinding CupsBackend::queue_info(Role role, const std::string& queue, const PrintInfoSummary& summary) {
    return *read_queue(role, queue, summary, false);
}

std::expected<ResolvedBinding, PrintError> CupsBackend::read_queue(Role role, const std::string& queue,
                                                                   const PrintInfoSummary& summary, bool strict) {
    std::optional<PpdInfo> ppd;
    if (auto r = read_ppd(queue)) {
        ppd = std::move(*r);
    } else if (strict && r.error().unanswered) {
        return std::unexpected(PrintError::no_answer(r.error().code, r.error().message));
    }
    std::optional<PaperMatch> match = ppd ? match_paper(*ppd, summary) : std::nullopt;
    // The sheet is the driver's own paper once the choice is matched to it.
    PrintInfoSummary sheet = summary;
    if (match) {
        if (const PpdPaper* paper = find_paper(*ppd, match->ppd_paper)) sheet = on_ppd_paper(summary, *paper);
    }

    // A list CUPS gave without the queue says it is gone (removed since the
    // caller found it); a list that failed otherwise says nothing of it.
    RoleHealth health = RoleHealth::ok();
    auto states = ask_tool(tools_.lpstat, {"-p", "-a"});
    if (strict && !states && states.error().unanswered) return std::unexpected(states.error());
    if (states || no_destinations(states.error())) {
        bool listed = false;
        for (auto& q : states ? parse_queue_states(*states) : std::vector<QueueState>{}) {
            if (q.name != queue) continue;
            health = queue_health(q);
            listed = true;
        }
        if (!listed) {
            // Asked directly: a scheduler gone meanwhile may say "No destinations added" too.
            auto known = confirm_queue(queue, std::nullopt);
            if (!known && strict) return std::unexpected(PrintError::no_answer(kExecFailed, known.error()));
            if (known && !*known) health = RoleHealth::missing();
        }
    }
    std::string port;
    if (valid_queue_name(queue)) {
        auto options = ask_tool(tools_.lpoptions, {"-p", queue});
        if (strict && !options && options.error().unanswered) return std::unexpected(options.error());
        if (options) port = parse_lpoptions_value(*options, "device-uri").value_or("");
    }

    RoleBinding b;
    b.role = role;
    b.device_name = queue;
    b.display_name = summary.printer_name;
    b.port = std::move(port);
    b.driver = (ppd && ppd->nick_name) ? *ppd->nick_name : queue;
    b.driver_version = "CUPS";
    b.settings = summary.settings;
    b.settings_bytes = summary.settings.size();
    b.scale_percent = summary.scale_percent;
    b.copies_in_driver = summary.copies;
    b.paper_label = summary.localized_paper_name.empty() ? summary.paper_name : summary.localized_paper_name;
    b.geometry = Geometry{sheet.paper_w_mm,     sheet.paper_h_mm,     sheet.imageable_w_mm,
                          sheet.imageable_h_mm, sheet.imageable_x_mm, sheet.imageable_y_mm,
                          300,                  300,                  is_borderless(sheet)};
    b.health = std::move(health);
    b.updated_at_ms = static_cast<std::int64_t>(now_ms());
    b.attention = std::nullopt;
    b.driver_borderless_scale = match ? match->driver_borderless_scale : std::nullopt;
    return ResolvedBinding{std::move(b), std::move(match)};
}

RoleBinding CupsBackend::binding_from_panel(Role role, const std::string& queue, const PrintInfoSummary& summary) {
    return queue_info(role, queue, summary).binding;
}

std::expected<ResolvedBinding, PrintError> CupsBackend::resolve_binding(const RoleBinding& binding) {
    // Only a list the print system gave can say the queue is gone: a listing
    // that failed (a scheduler stopped, hung or not running) says nothing
    // about the printer, and binding it again would not help.
    std::optional<PrintError> listing_error;
    bool listed = false;
    auto listing = ask_tool(tools_.lpstat, {"-l", "-p"});
    if (!listing && listing.error().unanswered) return std::unexpected(listing.error());
    if (listing) {
        for (auto& q : parse_lpstat_long(*listing)) listed = listed || q.name == binding.device_name;
    } else if (!no_destinations(listing.error())) {
        listing_error = listing.error();
    }
    // Read as of the answer, whatever it says: the binding's time moves with
    // every check CUPS answered.
    auto answered = [&](RoleHealth health) {
        RoleBinding b = binding;
        b.health = std::move(health);
        b.updated_at_ms = static_cast<std::int64_t>(now_ms());
        return ResolvedBinding{std::move(b), std::nullopt};
    };
    if (listing_error || !listed) {
        // With the scheduler down lpstat may also say "No destinations added".
        auto known = confirm_queue(binding.device_name, listing_error);
        if (!known)
            return std::unexpected(
                PrintError::no_answer(listing_error ? listing_error->code : std::string(kExecFailed), known.error()));
        if (!*known) return answered(RoleHealth::missing());
    }
    if (binding.settings.empty()) return answered(RoleHealth::devmode_stale(kSettingsNeverSaved));
    auto settings = unarchive_print_settings(binding.settings);
    if (!settings) return answered(RoleHealth::devmode_stale(settings.error()));
    return read_queue(binding.role, binding.device_name, summarize_print_settings(*settings), true);
}

std::expected<RoleBinding, PrintError> CupsBackend::refresh_binding(const RoleBinding& binding) {
    auto r = resolve_binding(binding);
    if (!r) return std::unexpected(r.error());
    return std::move(r->binding);
}

std::expected<RoleBinding, PrintError> CupsBackend::apply_paper_size(Role role, const std::string& queue) {
    auto ppd = read_ppd(queue);
    if (!ppd) return std::unexpected(ppd.error());
    if (ppd->papers.empty())
        return std::unexpected(
            PrintError::make(kNoMedia, fmt::format("PPD {} tidak mendeklarasikan ukuran kertas", queue)));

    std::string paper_name = lpoptions_value(tools_, queue, "PageSize")
                                 .or_else([&] { return ppd->default_page_size; })
                                 .value_or(ppd->papers.front().name);
    const PpdPaper* paper = find_paper(*ppd, paper_name);
    if (!paper && ppd->default_page_size) paper = find_paper(*ppd, *ppd->default_page_size);
    if (!paper) paper = &ppd->papers.front();

    std::optional<std::string> printer_name;
    for (auto& q : list_queues_long(tools_))
        if (q.name == queue) printer_name = q.description;
    if (!printer_name) return std::unexpected(PrintError::make(kPanelFailed, unknown_printer_text(queue)));

    auto settings = settings_for_paper(queue, *printer_name, *paper);
    return binding_from_panel(role, queue, summarize_print_settings(settings));
}

std::expected<std::optional<RoleBinding>, PrintError> CupsBackend::choose_printer(
    Role role, const std::optional<RoleBinding>& current) {
    auto p = panel();
    if (!p) return std::unexpected(PrintError::make(kPanelFailed, kPanelMissing));

    std::optional<PrintSettings> saved;
    std::optional<std::string> printer_name;
    if (current) {
        if (!current->settings.empty()) {
            auto s = unarchive_print_settings(current->settings);
            if (!s) return std::unexpected(PrintError::make(kPanelFailed, s.error()));
            saved = std::move(*s);
        }
        printer_name = current->display_name;
    } else {
        printer_name = p->default_printer();
    }

    auto choice = p->run(saved, printer_name);
    if (!choice) return std::unexpected(PrintError::make(kPanelFailed, choice.error()));
    if (!*choice) return std::optional<RoleBinding>{};

    std::optional<PrintError> listing_error;
    auto queues = list_queues_long(tools_, &listing_error);
    const auto& settings = (*choice)->settings;
    if (auto q = find_chosen_queue(queues, (*choice)->printer_id, settings.printer_name))
        return std::optional<RoleBinding>{binding_from_panel(role, q->name, summarize_print_settings(settings))};

    std::string msg = "\"" + settings.printer_name + "\"";
    if ((*choice)->printer_id) msg += fmt::format(" (antrean CUPS: {})", *(*choice)->printer_id);
    msg +=
        " tidak ditemukan di daftar printer komputer ini. Pastikan printer menyala dan tersambung, lalu buka lagi "
        "dialog printer untuk peran ini dan pilih printernya sekali lagi. Bila tetap muncul, buka pengaturan printer "
        "sistem (CUPS) dan pastikan printer ini ada di daftarnya.";
    if (listing_error) {
        msg += fmt::format(" Daftar printer CUPS tidak terbaca: {}.", listing_error->message);
    } else if (!queues.empty()) {
        std::string names;
        for (auto& q : queues) names += (names.empty() ? "" : ", ") + q.description;
        msg += fmt::format(" Printer yang terpasang: {}.", names);
    } else {
        msg += " Belum ada satu pun printer yang terpasang di komputer ini.";
    }
    return std::unexpected(PrintError::make(kQueueNotFound, msg));
}

// ---- printing ---------------------------------------------------------------

std::expected<std::uint32_t, PrintError> CupsBackend::submit(const ResolvedBinding& resolved,
                                                             const RenderedSheet& sheet, const std::string& title,
                                                             std::int32_t copies, const HandoverHooks& hooks) {
    SubmitRequest req;
    req.queue = resolved.binding.device_name;
    req.title = title;
    req.format = sheet.format;
    req.document = sheet.document;
    req.copies = copies;
    // The paper the saved settings were matched to, so the driver feeds the right sheet.
    std::string page_size;
    if (resolved.match) {
        page_size = resolved.match->ppd_paper;
    } else if (auto s = unarchive_print_settings(resolved.binding.settings); s && !s->paper_name.empty()) {
        page_size = s->paper_name;
    }
    if (!page_size.empty()) req.options.emplace_back("PageSize", page_size);
    if (hooks.created) req.created = [&](std::uint32_t number) { return hooks.created(std::to_string(number)); };
    if (hooks.withdrawing)
        req.withdrawing = [&](std::uint32_t number) { return hooks.withdrawing(std::to_string(number)); };
    req.stopping = hooks.stopping;
    // Its job is empty until the document arrives: the leftovers' sweep
    // leaves a title being submitted alone.
    if (auto titles = submitting_.lock()) (*titles)->insert(title);
    auto id = submit_document(req);
    // Recorded before the title leaves the submissions: a sweep finds the job
    // in one of the two.
    if (!id && id.error().spooler_ticket) {
        if (auto number = parse_u32(*id.error().spooler_ticket)) {
            if (auto whole = sent_whole_.lock()) (*whole)->insert(*number);
        }
    }
    if (auto titles = submitting_.lock()) {
        if (auto it = (*titles)->find(title); it != (*titles)->end()) (*titles)->erase(it);
    }
    // A creation the scheduler may take late, or a job whose cancel it did
    // not confirm, may be left empty in its queue.
    if (!id) leftover_sweeps_ = kLeftoverSweeps;
    return id;
}

void CupsBackend::cancel_leftovers(const std::function<bool(const std::string& title, std::uint32_t number)>& ours) {
    int due = leftover_sweeps_.load();
    if (due <= 0) return;
    // Looked at again at the next call (a job that cannot be settled now).
    auto again = [&] {
        int v = leftover_sweeps_.load();
        while (v < 1 && !leftover_sweeps_.compare_exchange_weak(v, 1)) {
        }
    };
    auto found = empty_jobs();
    if (!found) return;  // still due: CUPS did not answer
    // One sweep fewer, unless a failure made them due again meanwhile.
    leftover_sweeps_.compare_exchange_strong(due, due - 1);
    for (const auto& job : *found) {
        if (job.title != kCalibrationTitle && !ours(job.title, job.number)) continue;
        bool in_flight = false;
        if (auto titles = submitting_.lock()) in_flight = (*titles)->contains(job.title);
        if (in_flight) {
            again();
            continue;
        }
        // Its document went out whole: CUPS may be reading it still.
        bool whole = true;
        if (auto sent = sent_whole_.lock()) whole = (*sent)->contains(job.number);
        if (whole) continue;
        // A submission that ended since the list may have given it its document.
        auto empty = job_still_empty(job.number);
        if (!empty) {
            again();
            continue;
        }
        if (*empty && !cancel_job(job.number)) again();
    }
}

std::expected<PrintOutcome, PrintError> CupsBackend::print_job(const RoleBinding& binding, const Job& job,
                                                               const HandoverHooks& hooks) {
    auto resolved = resolve_binding(binding);
    if (!resolved) return std::unexpected(resolved.error());
    if (health_block_reason(resolved->binding.health)) return std::unexpected(role_unavailable(resolved->binding));

    auto r = renderer();
    if (!r) return std::unexpected(PrintError::make(kRenderFailed, kRendererMissing));
    auto sheet = r->render_job(resolved->binding, job);
    if (!sheet) return std::unexpected(sheet.error());

    auto id = submit(*resolved, *sheet, job.id, job.copies, hooks);
    if (!id) return std::unexpected(id.error());

    PrintReport report = sheet->report.value_or(PrintReport{});
    report.pages = sheet->pages;
    report.page_w_pt = sheet->page_w_pt;
    report.page_h_pt = sheet->page_h_pt;
    report.ppd_paper = resolved->match ? std::optional(resolved->match->ppd_paper) : std::nullopt;
    report.ppd_matched_by = resolved->match ? std::optional(resolved->match->matched_by) : std::nullopt;
    report.driver_borderless_scale = resolved->match ? resolved->match->driver_borderless_scale : std::nullopt;

    PrintOutcome out;
    out.print_report = std::move(report);
    out.spooler_ticket = std::to_string(*id);
    out.printed_device_name = resolved->binding.device_name;
    out.printed_geometry = resolved->binding.geometry;
    return out;
}

std::expected<PrintOutcome, PrintError> CupsBackend::print_calibration_sheet(const RoleBinding& binding) {
    auto resolved = resolve_binding(binding);
    if (!resolved) return std::unexpected(resolved.error());
    if (health_block_reason(resolved->binding.health)) return std::unexpected(role_unavailable(resolved->binding));

    auto r = renderer();
    if (!r) return std::unexpected(PrintError::make(kRenderFailed, kRendererMissing));
    auto sheet = r->render_calibration(resolved->binding);
    if (!sheet) return std::unexpected(sheet.error());

    auto id = submit(*resolved, *sheet, kCalibrationTitle, 1, HandoverHooks{});
    if (!id) return std::unexpected(id.error());
    PrintOutcome out;
    out.spooler_ticket = std::to_string(*id);
    out.printed_device_name = resolved->binding.device_name;
    out.printed_geometry = resolved->binding.geometry;
    return out;
}

// ---- spooler job status -------------------------------------------------------

SpoolerStatus CupsBackend::numbered_job_status(const std::string& queue, std::uint32_t job, const std::string& title) {
    auto info = ipp_job_info(job);
    if (!info) return SpoolerStatus::no_answer();
    // CUPS killed before it wrote a job down forgets it and gives its number
    // to a later job: that job's end is not ours.
    if (*info && !title.empty() && (*info)->name != title) return SpoolerStatus::forgotten();
    if (*info && (*info)->queue == queue) {
        const IppJobInfo& j = **info;
        if (j.state < IPP_JSTATE_CANCELED) {
            // A job that lost its document (CUPS restarted while it was
            // spooled) stays pending-held for good and can never print.
            if (j.documents == 0 && !j.has_reason("job-incoming")) return SpoolerStatus::empty();
            if (j.state == IPP_JSTATE_HELD)
                return j.held_unasked() ? SpoolerStatus::held_unasked(job) : SpoolerStatus::held(job);
        }
        // A cancelled job reads Canceled whatever its document count (0 for
        // the operator's cancel too, once CUPS removed the job's files): the
        // job's row says whether the cancel was the assistant's.
        if (auto s = status_from_ipp_state(j.state)) return *s;
    }
    // The scheduler no longer knows the job (history purged): what the
    // completed listing still says is all there is.
    auto out = run_queue_tool(tools_.lpstat, queue, {"-l", "-W", "completed", "-o", queue}, tools_.limit);
    if (!out) return SpoolerStatus::no_answer();
    return completed_job_outcome(queue, job, *out).value_or(SpoolerStatus::gone());
}

InterruptedHandover CupsBackend::interrupted_handover(const std::optional<std::string>& ticket,
                                                      const std::string& title) {
    using K = InterruptedHandover::Kind;
    if (ticket) {
        auto number = parse_u32(*ticket);
        if (!number) return {K::Unknown, *ticket, {}};
        const HandoverAccount account = handover_account(*number, title);
        switch (account.kind) {
            case HandoverAccount::Kind::Silent: return {K::Silent, *ticket, {}};
            case HandoverAccount::Kind::Unknown: return {K::Unknown, *ticket, {}};
            case HandoverAccount::Kind::Incoming: return {K::Incoming, *ticket, {}};
            case HandoverAccount::Kind::Empty: return {K::Empty, *ticket, {}};
            case HandoverAccount::Kind::Holds: return {K::Holds, *ticket, account.queue};
            case HandoverAccount::Kind::Canceled: return {K::Canceled, *ticket, account.queue};
        }
        return {K::Silent, *ticket, {}};
    }
    // No number on the row: nothing of the document went out under it (the
    // number is recorded before the document's first byte). A job of that
    // title CUPS made meanwhile is empty; the leftovers' sweep ends it.
    auto titled = unfinished_jobs_titled(title);
    if (!titled) return {K::Silent, {}, {}};
    for (const auto& [number, info] : *titled)
        if (info.documents.value_or(0) > 0) return {K::Holds, std::to_string(number), info.queue};
    leftover_sweeps_ = kLeftoverSweeps;
    return {K::NoJob, {}, {}};
}

std::expected<void, std::string> CupsBackend::withdraw_sheet(const std::string& ticket) {
    auto number = parse_u32(ticket);
    if (!number) return std::unexpected("nomor cetakan CUPS tidak terbaca: " + ticket);
    auto cancelled = cancel_job(*number);
    // An empty job whose cancel CUPS did not confirm is the sweep's to end.
    if (!cancelled) leftover_sweeps_ = kLeftoverSweeps;
    return cancelled;
}

std::expected<SpoolerStatus, PrintError> CupsBackend::spooler_job_status(const std::string& queue,
                                                                         const std::string& ticket,
                                                                         const std::string& sheet_title) {
    if (auto number = parse_u32(ticket)) return numbered_job_status(queue, *number, sheet_title);

    if (ticket.size() < 6 || !starts_with(ticket, "title:")) return SpoolerStatus::no_answer();
    (void)sheet_title;  // a title ticket is the title itself
    const std::string title = ticket.substr(6);

    auto lpq = run_queue_tool(tools_.lpq, queue, {"-P", queue, "-l"}, tools_.limit);
    if (!lpq) return SpoolerStatus::no_answer();
    if (auto id = find_lpq_job_by_title(*lpq, title)) {
        if (auto map = title_jobs_.lock()) (**map)[title] = *id;
        return SpoolerStatus::pending();
    }

    std::optional<std::uint32_t> known;
    if (auto map = title_jobs_.lock()) {
        if (auto it = (*map)->find(title); it != (*map)->end()) known = it->second;
    }
    if (!known) return SpoolerStatus::gone();

    SpoolerStatus status = numbered_job_status(queue, *known, title);
    using K = SpoolerStatus::Kind;
    if (status.kind != K::NoAnswer && status.kind != K::Pending && status.kind != K::Held && status.kind != K::Empty) {
        if (auto map = title_jobs_.lock()) (*map)->erase(title);
    }
    return status;
}

}  // namespace kestrova
