#pragma once
// The error of every print backend operation.

#include <optional>
#include <string>

namespace kestrova {

inline constexpr const char* kRoleUnavailable = "ROLE_UNAVAILABLE";
inline constexpr const char* kDecodeFailed = "DECODE_FAILED";
inline constexpr const char* kRenderFailed = "RENDER_FAILED";
inline constexpr const char* kPrintOperationFailed = "PRINT_OPERATION_FAILED";
inline constexpr const char* kSpoolerUncertain = "SPOOLER_UNCERTAIN";
inline constexpr const char* kExecFailed = "EXEC_FAILED";
inline constexpr const char* kNoPpd = "NO_PPD";
inline constexpr const char* kNoMedia = "NO_MEDIA";
inline constexpr const char* kPanelFailed = "PANEL_FAILED";
inline constexpr const char* kQueueNotFound = "QUEUE_NOT_FOUND";
// The queue refuses new jobs: nothing of the sheet was sent, so its job can
// wait for the queue instead of failing.
inline constexpr const char* kQueueNotAccepting = "QUEUE_NOT_ACCEPTING";

// The lead of every failure where the print system was asked and gave no
// answer at all: a scheduler that is stopped, hung or not running. It is not
// a missing printer, and binding the printer again would not help.
inline constexpr const char* kSpoolerNoAnswerMessage =
    "Sistem cetak (CUPS) tidak menjawab — periksa CUPS lalu coba lagi";

// The message of a hand-over whose acceptance by the spooler cannot be confirmed.
inline constexpr const char* kSpoolerUncertainMessage =
    "Operasi cetak CUPS berakhir tanpa bukti penerimaan; hasil setelah pengiriman tidak diketahui";

// A whole sheet went out unanswered, and once CUPS answered again it no
// longer knew the job: nothing tells whether it printed.
inline constexpr const char* kSpoolerForgotMessage =
    "CUPS tidak lagi mengenal cetakan yang sudah terkirim utuh, dan hasilnya tidak tercatat. Periksa hasil cetak "
    "sebelum mencetak ulang.";

struct PrintError {
    std::string code;
    std::string message;  // for the operator, Indonesian
    // True only when the sheet may have reached the print system although the
    // hand-over could not be confirmed (SPOOLER_UNCERTAIN): the print thread
    // then stores the job as unknownAfterSend instead of failed.
    bool uncertain = false;
    // True when the print system gave no answer at all before anything of the
    // sheet reached it (made by no_answer): the job can wait for the print
    // system instead of failing.
    bool unanswered = false;
    // SPOOLER_UNCERTAIN for a sheet whose every byte reached the print system
    // unanswered: the print system's job that may hold it, left to it.
    std::optional<std::string> spooler_ticket;
    // True when the sheet's document was cut short (CUPS went silent, the
    // connection broke, or CUPS dropped it) and its CUPS job was cancelled or
    // provably holds no document: nothing of the sheet can print, so the job
    // waits and is handed over again. `unanswered` tells whether CUPS was
    // still silent at the end.
    bool cut = false;
    // The program began to stop while CUPS had not yet answered for a sheet
    // whose job exists (spooler_ticket): the job stays in the hand-over, and
    // the next start settles it by what CUPS says of that job.
    bool stopped_unanswered = false;

    static PrintError make(std::string code, std::string message) {
        bool unsure = code == kSpoolerUncertain;
        return PrintError{std::move(code), std::move(message), unsure};
    }
    // `code` with kSpoolerNoAnswerMessage, then what went wrong ("Rincian: {}").
    static PrintError no_answer(std::string code, const std::string& detail) {
        PrintError e = make(std::move(code), std::string(kSpoolerNoAnswerMessage) + ". Rincian: " + detail);
        e.unanswered = true;
        return e;
    }
    // `code` for a document cut short (see `cut`); silent: CUPS did not answer at the end.
    static PrintError cut_short(std::string code, const std::string& detail, bool silent) {
        PrintError e = silent ? no_answer(std::move(code), detail)
                              : make(std::move(code), "Pengiriman ke CUPS terputus; foto dikirim lagi. Rincian: " + detail);
        e.cut = true;
        return e;
    }
    static PrintError left_in_handover(std::string ticket) {
        PrintError e = make(kSpoolerUncertain, kSpoolerUncertainMessage);
        e.spooler_ticket = std::move(ticket);
        e.stopped_unanswered = true;
        return e;
    }
    // "CODE: message", the one-line form shown to the operator.
    std::string text() const { return code + ": " + message; }
    bool operator==(const PrintError&) const = default;
};

}  // namespace kestrova
