#pragma once
// Repairs made once per start, before the stored state is loaded.
//
// A job stored as `spooling` was being handed to the print system when the
// program stopped or crashed. It stays so, listed in the lanes' interrupted
// hand-overs, until what the print system says of its job settles it
// (pipeline/interrupted_handover.h); only a job the print system does not
// know becomes `unknownAfterSend` with kInterruptedHandoverNote, asking the
// operator to check the printer. Left-over uploads in `incoming` are removed
// at start too, and a photo an upload moved into its event folder but never
// stored a job for (undo_interrupted_upload_move below).
//
// A database written by an earlier program that printed through the Windows
// print queue may carry jobs that left that queue without a final status,
// stored as `unknownAfterSend` with one fixed note (a text this program never
// writes); a one-time repair marks them `completed`. A `meta` row records that the repair ran (and how many jobs it
// changed), so it never runs twice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

struct AppState;

inline constexpr std::string_view kInterruptedHandoverNote =
    "Assistant berhenti saat menyerahkan file ke spooler; hasil fisik tidak diketahui";
inline constexpr std::string_view kWindowsAbsenceNote =
    "Cetakan sudah keluar dari antrean Windows tanpa status akhir. Periksa hasil cetak sebelum mencetak ulang.";
inline constexpr std::string_view kWindowsAbsenceMarker = "reconciled_windows_absence_v1";

// Lists every stored `spooling` job as an interrupted hand-over, undoes an
// upload's interrupted move, then empties `incoming` of plain files. A
// failure leaves `incoming` alone and is answered as its text.
std::expected<void, std::string> recover_interrupted_jobs(AppState& state);

// The one-time repair described above, in one transaction; raises the
// reports revision when it changed a job. A failure rolls back (the marker
// is then not stored and the next start tries again).
std::expected<void, std::string> reconcile_windows_absence(AppState& state);

// Tidying moves a photo in three steps: it records the move (both paths,
// `photo_move_from` and `photo_move_to` in `meta`) before the file moves,
// moves the file, then points the rows at the new place and clears the
// record in one transaction. A record still standing means the program
// stopped in between, and this finishes the move: when the file stands at
// its new place and is gone from the old one, the rows follow it (in
// memory too); when it is still at the old place, a copy at the new place
// and any half copy beside it are removed and the rows stay. The record is
// cleared either way. Run at every start and before every tidying. Answers
// whether rows were pointed at a new place, or the database's text.
inline constexpr std::string_view kPhotoMoveFromKey = "photo_move_from";
inline constexpr std::string_view kPhotoMoveToKey = "photo_move_to";
std::expected<bool, std::string> finish_interrupted_photo_move(AppState& state);

// An upload records where its photo goes (`upload_move_to`, the photo's
// path in its event folder, and `upload_move_dir`, the folder when the move
// makes it, else empty) before the photo moves there, and the job's commit
// clears the record (state/intake.h). A record still standing means the
// program stopped in between: unless a job names that path, the photo there
// and any half copy beside it are removed, and the folder with them when
// the move made it and nothing else is in it. The record is cleared either
// way. Run at every start by recover_interrupted_jobs.
inline constexpr std::string_view kUploadMoveToKey = "upload_move_to";
inline constexpr std::string_view kUploadMoveDirKey = "upload_move_dir";
std::expected<void, std::string> undo_interrupted_upload_move(AppState& state);

// Half copies that moving a file across volumes leaves beside its target
// when stopped midway ("<target name>.<pid>-<n>.part") are removed.
void remove_half_copies(const std::filesystem::path& target);

// Decimal text without sign or leading zeros.
std::string u64_to_text(std::uint64_t v);

}  // namespace kestrova
