#pragma once
// The CUPS print backend.
//
// Facts about queues come from the CUPS tools (lpstat, lpq, lpoptions) and
// from each queue's PPD, fetched through the scheduler. Sheets are submitted
// through libcups as one finished document; a job's final outcome is taken
// from its IPP job-state, because the completed-jobs listing shows the same
// alert for a printed, a cancelled and an aborted job.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "print/cups_tools.h"
#include "print/ppd.h"
#include "print/print_backend.h"

namespace kestrova {

inline constexpr const char* kSettingsNeverSaved = "Setelan printer belum pernah disimpan — buka setelan sekali";
inline constexpr const char* kQueuePausedDetail = "Antrian dijeda di CUPS";
// A queue that is enabled but refuses new jobs (cupsreject) is a stopped queue
// too; CUPS's own reason follows after ": " when it is not the default one.
inline constexpr std::string_view kQueueRejectingDetail = "Antrian tidak menerima cetakan baru di CUPS";

// Why a role's health keeps a job from printing, as the job's note and
// error say it: a printer gone from the computer names the console's own
// button to choose it again; otherwise health_block_reason's text.
inline constexpr const char* kPrinterGoneJobReason =
    "printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup";
std::optional<std::string> job_block_reason(const RoleHealth& health);

// The binding's health for a queue as lpstat reports it: `offline` for a
// disabled queue (its reason, else kQueuePausedDetail) and for one refusing
// new jobs (kQueueRejectingDetail, then CUPS's reason when one was given),
// else `ok`.
RoleHealth queue_health(const QueueState& queue);

// Whether a binding's health is that of a queue refusing new jobs.
bool queue_refuses_jobs(const RoleHealth& health);

// A binding re-read from its queue, with how its saved paper was found in the PPD.
struct ResolvedBinding {
    RoleBinding binding;
    std::optional<PaperMatch> match;
};

// What the system reports as keeping a printer from printing, from the
// output of `lpstat -l -p {queue} -a {queue}`; none when nothing does. A
// queue that refuses new jobs comes first (code "attention"): whatever else
// it reports, a print sent to it is refused at once. The paused and refusing
// texts name `queue` in the command and the CUPS page that set it going.
std::optional<PrinterAttention> attention_from_lpstat(std::string_view output, std::string_view queue);
// The attention with code "attention" and its fixed text.
PrinterAttention attention_problem();
// The attention of a queue that refuses new jobs (code "attention" too, told
// apart by how its text begins), naming `cupsaccept {queue}`. The scheduler
// places no job on a role that has it.
PrinterAttention attention_refusing_jobs(std::string_view queue);
bool attention_refuses_jobs(const std::optional<PrinterAttention>& attention);
// The attention of every bound printer while the print system itself does
// not answer or is not running (code "spoolerSilent"): no queue of it takes a
// sheet then, so routing places no job until the probe finds it answering
// again, and a hand-over it did not answer waits again. It is never a
// missing printer: only a queue list CUPS gave can say a queue is gone.
inline constexpr std::string_view kSpoolerSilentCode = "spoolerSilent";
PrinterAttention attention_spooler_silent();
bool spooler_silent(const std::optional<PrinterAttention>& attention);

// The attention of a queue that holds stopped jobs (code "jobStopped"):
// `jobs` their numbers, oldest first; `holding` those of them that keep the
// printer busy (StoppedJobRoute::Elsewhere). The text names every one, says
// where new sheets go, and where and how to restart or cancel them.
PrinterAttention attention_stopped_jobs(const std::vector<std::uint32_t>& jobs, StoppedJobRoute route,
                                        const std::vector<std::uint32_t>& holding = {});

class CupsBackend;

// The product's backend: CUPS, the PDF sheet renderer and, when the shell
// has one, its print dialog.
std::shared_ptr<CupsBackend> make_cups_backend(std::shared_ptr<PrintPanel> panel = nullptr);

class CupsBackend final : public PrintBackend {
public:
    explicit CupsBackend(CupsToolPaths tools = {});

    // The pieces the shells and the renderer provide; settable once they exist.
    void set_print_panel(std::shared_ptr<PrintPanel> panel);
    void set_sheet_renderer(std::shared_ptr<SheetRenderer> renderer);

    bool is_mock() const override { return false; }
    std::optional<std::string> platform_notice() const override { return std::nullopt; }
    std::expected<std::vector<QueueInfo>, PrintError> list_queues() override;
    std::expected<RoleBinding, PrintError> apply_paper_size(Role role, const std::string& queue) override;
    std::expected<std::optional<RoleBinding>, PrintError> choose_printer(
        Role role, const std::optional<RoleBinding>& current) override;
    std::expected<RoleBinding, PrintError> refresh_binding(const RoleBinding& binding) override;
    std::optional<PrinterAttention> printer_attention(const RoleBinding& binding) override;
    // One lpstat call (within the tools' probe limit) for the queue's state,
    // alerts and accept line. When it fails, the scheduler is asked directly
    // whether it has the queue: a queue it does not have is `missing`; a
    // scheduler that does not answer (lpstat timed out, or the direct
    // question got no answer) gives attention_spooler_silent() and no
    // health; a scheduler that answers and has the queue tells nothing.
    QueueProbe probe_queue(const RoleBinding& binding) override;
    std::expected<PrintOutcome, PrintError> print_job(const RoleBinding& binding, const Job& job,
                                                      const HandoverHooks& hooks = {}) override;
    // Cancels the CUPS job numbered by the ticket; the text when CUPS did not
    // confirm it.
    std::expected<void, std::string> withdraw_sheet(const std::string& ticket) override;
    // Never fails: every failure of its own is a NoAnswer. A numeric ticket is
    // read from the job's IPP attributes: a job held with its document is
    // Held, one not finished that holds no document (nor is receiving one)
    // is Empty.
    // A job whose name is not `title` (when given) is Forgotten: CUPS gave
    // its number to another job.
    std::expected<SpoolerStatus, PrintError> spooler_job_status(const std::string& queue, const std::string& ticket,
                                                                const std::string& title = {}) override;
    std::expected<PrintOutcome, PrintError> print_calibration_sheet(const RoleBinding& binding) override;
    InterruptedHandover interrupted_handover(const std::optional<std::string>& ticket,
                                             const std::string& title) override;
    bool spooler_answers() override;
    // Due at the start (a crash may have left some) and after every
    // submission the scheduler did not see through, for the next few calls
    // CUPS answers; asks nothing otherwise.
    void cancel_leftovers(const std::function<bool(const std::string& title, std::uint32_t number)>& ours) override;

    // Re-reads a binding's queue and saved settings (`updatedAtMs` is the
    // time of the answer). A queue the print system does not list, and that
    // the scheduler asked directly says it does not have, gives health
    // `missing`; unreadable settings `devmodeStale`; a print system that does
    // not answer fails (PrintError::no_answer, kSpoolerNoAnswerMessage).
    // Every call it makes waits the probe's limit for the scheduler; one that
    // outlasts it is tried again with the tools' limit only when the
    // scheduler answers a fresh question, so a silent print system fails it
    // within two probe limits and a slow one is waited for.
    std::expected<ResolvedBinding, PrintError> resolve_binding(const RoleBinding& binding);
    // A new binding of `queue` for `role` from saved settings. Its health is
    // `missing` when the queue list CUPS gave lacks the queue.
    ResolvedBinding queue_info(Role role, const std::string& queue, const PrintInfoSummary& summary);
    RoleBinding binding_from_panel(Role role, const std::string& queue, const PrintInfoSummary& summary);

    const CupsToolPaths& tools() const { return tools_; }

private:
    // Runs a CUPS tool within the probe's limit; past it, again within the
    // tools' limit if the scheduler answers a fresh question, else a failure
    // marked unanswered.
    std::expected<std::string, PrintError> ask_tool(const std::string& path, const std::vector<std::string>& args);
    // queue_info; `strict`: failing (unanswered) as soon as the print system
    // is silent on one of its calls, else reading on with what it could.
    std::expected<ResolvedBinding, PrintError> read_queue(Role role, const std::string& queue,
                                                          const PrintInfoSummary& summary, bool strict);
    // After a failed or lacking queue list (`failure`, none when the list
    // simply lacked the queue): whether the scheduler has `queue`, or, when it
    // does not answer, the detail. A tool that timed out is the scheduler's
    // silence already; any other failure is confirmed with a direct question.
    std::expected<bool, std::string> confirm_queue(const std::string& queue, const std::optional<PrintError>& failure);
    // Submits a rendered sheet to the binding's queue.
    std::expected<std::uint32_t, PrintError> submit(const ResolvedBinding& resolved, const RenderedSheet& sheet,
                                                    const std::string& title, std::int32_t copies,
                                                    const HandoverHooks& hooks);
    // A job by its CUPS number: its IPP attributes, else the completed listing.
    SpoolerStatus numbered_job_status(const std::string& queue, std::uint32_t job, const std::string& title);

    std::shared_ptr<PrintPanel> panel() const;
    std::shared_ptr<SheetRenderer> renderer() const;

    CupsToolPaths tools_;
    // Titles of the sheets being submitted now (their jobs are empty until
    // their document arrives), and whether leftovers may be waiting in CUPS.
    Guarded<std::multiset<std::string>> submitting_{"submissions poisoned"};
    // CUPS jobs that got their whole document with no answer: CUPS may list
    // one without a document while it reads it, and none is cancelled.
    Guarded<std::set<std::uint32_t>> sent_whole_{"sent sheets poisoned"};
    // How many more sweeps CUPS must answer: a few, since a scheduler that
    // goes on may take a held Create-Job only after it answered a first look.
    static constexpr int kLeftoverSweeps = 3;
    std::atomic<int> leftover_sweeps_{kLeftoverSweeps};
    // CUPS job number last seen in lpq for a title ticket.
    Guarded<std::map<std::string, std::uint32_t>> title_jobs_{"title jobs poisoned"};
    mutable std::mutex parts_mutex_;
    std::shared_ptr<PrintPanel> panel_;
    std::shared_ptr<SheetRenderer> renderer_;
};

}  // namespace kestrova
