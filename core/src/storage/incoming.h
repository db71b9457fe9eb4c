#pragma once
// `incoming` of the data folder: the staging files of the uploads under way
// (`<uuid>.part`, written while the body arrives and until the job is stored)
// and the previews that wait beside them for their job.
//
// A stop cuts the uploads under way: the process ends before any of them can
// store its job, so their staging files are removed at the stop, and from
// then on no upload makes one. The waiting previews are left for the next
// start, which empties the folder: a job that committed just before the stop
// may still be renaming its own into place.

#include <filesystem>
#include <mutex>

namespace kestrova {

class IncomingFolder {
public:
    // The folder; set once when the state opens, before any upload.
    void set_dir(std::filesystem::path dir) { dir_ = std::move(dir); }

    // A new staging file's path (not made yet).
    std::filesystem::path new_staging_path() const;

    // Opens a new staging file for writing: the descriptor, or -1 with errno
    // (ECANCELED once the uploads are cut).
    int create(const std::filesystem::path& path);

    // Whether a stop has cut the uploads.
    bool cut() const;

    // The stop's part: no staging file is made from now on, and every one
    // standing is removed. The uploads that still hold one open write on
    // into a removed file; their answer, if the process lives to send it,
    // says the stop cut them.
    void cut_uploads();

private:
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    bool cut_ = false;
};

}  // namespace kestrova
