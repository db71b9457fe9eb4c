#pragma once
// Job intake: the one place where a new job enters the store.
//
// insert_job writes the job's row and its report entry and files the photo,
// all in one transaction, and recognises a repeat: the store keeps exactly
// one job per tablet and clientJobId, so a tablet that sends a job again
// (after a lost answer, a retry, a reconnect) gets the stored one back.
// After a new job is stored, its caller puts it at the front of the
// in-memory list with push_job_front, where the print scheduler finds it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "proto/job.h"

namespace kestrova {

struct AppState;

struct IntakeResult {
    enum class Kind { created, duplicate };
    Kind kind = Kind::created;
    // created: the job as stored; duplicate: the job stored earlier for the
    // same device and clientJobId, with its file path from its row.
    Job job;
};

// Stores a job for a device, with its device name as its sender's name
// unless it brings one. The photo is moved from `source` to
// `final_path` only when the two differ (a reprint, already in place, passes
// the same path twice); the job's file path is set to `final_path`.
//
// Takes the database lock (so the caller holds the transition lock and not
// the state lock) and holds it until the commit or rollback, the file move
// included. On a new job, galleryRev and the reports revision are raised
// after the lock is released. On a repeat nothing is written, and a moved-in
// source (the repeat's own staging file) is deleted. A failure leaves
// nothing behind; a source that could not be moved stays for the caller.
std::expected<IntakeResult, std::string> insert_job(AppState& state, std::string_view device_id, Job job,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& final_path);

// insert_job for an upload: the photo goes into the job's event folder under
// `file_name`. The folder's `event_dirs` row is written in the job's
// transaction and the folder made by the move, so a job that is not stored
// (a repeat, a failure, a stop that never lets it commit) leaves neither.
//
// A photo that moves is recorded in `meta` (where it goes, and the folder
// the move makes) in a commit before the move, and the job's commit clears
// the record: a kill between the move and that commit leaves the record,
// and the next start removes the photo no job names, with its folder when
// the move made it (undo_interrupted_upload_move, state/recovery.h).
std::expected<IntakeResult, std::string> insert_uploaded_job(AppState& state, std::string_view device_id, Job job,
                                                             const std::filesystem::path& source,
                                                             std::string_view file_name);

// The job stored earlier for a device and clientJobId, as insert_job gives a
// repeat back; none when there is none. Takes the database lock briefly. An
// upload looks here before it writes anything, so that a resend leaves
// nothing of its own behind.
std::expected<std::optional<Job>, std::string> find_stored_job(AppState& state, std::string_view device_id,
                                                               std::string_view client_job_id);

// For tests: the points of one photo's intake, and a hook run at each.
enum class IntakeStep { Recorded, Moved, Committed };
void set_intake_step_hook(std::function<void(IntakeStep)> hook);

// Puts a job at index 0 of the in-memory list (newest first). The caller
// holds the state lock.
void push_job_front(std::vector<Job>& jobs, Job job);

// Whether the live screen is open on this event (both without an event counts
// as the same event). Takes the state lock briefly; false when it is poisoned.
bool is_live_event(AppState& state, const std::optional<std::string>& event_id);

}  // namespace kestrova
