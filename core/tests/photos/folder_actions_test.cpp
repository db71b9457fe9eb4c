/*
 * Tests opening the photo root or an event's folder in a file manager, and revealing a job's
 * stored file. The tests drive these actions through a fixture's state and a recording opener that
 * stands in for a real file manager. Each test checks the returned result or console message and
 * also the opener's recorded calls, so a refused or failed action is shown to have opened nothing.
 * Folder rows are planted with raw SQL into event_dirs to reach states the normal paths would not
 * write.
 */
#include <gtest/gtest.h>

#include <vector>

#include "photos/folder_actions.h"
#include "photos/photos_fixture.h"
#include "storage/event_dirs.h"

using namespace kestrova;
namespace kt = kestrova::testing;
namespace fs = std::filesystem;

namespace {

// Each successful call appends "open:" or "reveal:" plus the path to calls. Setting fail makes
// every later call return that message and record nothing.
class RecordingOpener : public Opener {
public:
    std::vector<std::string> calls;
    std::optional<std::string> fail;
    std::expected<void, std::string> open(const fs::path& p) override { return record("open:" + p.string()); }
    std::expected<void, std::string> reveal(const fs::path& p) override { return record("reveal:" + p.string()); }

private:
    // The failure check comes before recording, so calls lists only the actions the opener
    // accepted.
    std::expected<void, std::string> record(std::string line) {
        if (fail) return std::unexpected(*fail);
        calls.push_back(std::move(line));
        return {};
    }
};

}  // namespace

TEST(FolderActions, TamperedFolderRowsAreRefusedWithNothingOpenedOrCreated) {
    const char* tampered[] = {"../outside", "..", ".", "a/b", "/tmp/elsewhere", "sub/../../outside"};
    for (const char* dir : tampered) {
        // A fresh fixture per directory keeps a folder created by one attempt from hiding a
        // refusal in the next.
        kt::PhotosFixture f;
        RecordingOpener opener;
        // The root must exist here because fs::is_empty throws on a missing path.
        fs::create_directories(f.root());
        f.sql(std::string("INSERT INTO event_dirs(event_key, dir, event_name) VALUES ('ev', '") + dir + "', 'Pesta')");
        auto r = open_event_folder_blocking(*f.state, &opener, "ev", "Pesta");
        ASSERT_FALSE(r) << dir;
        EXPECT_TRUE(opener.calls.empty()) << dir;
        EXPECT_FALSE(fs::exists(f.tmp / "outside")) << dir;
        EXPECT_TRUE(fs::is_empty(f.root())) << dir;
    }
}

TEST(FolderActions, FoldersOpenOnlyWhereTheyExistOrAreRecorded) {
    kt::PhotosFixture f;
    RecordingOpener opener;
    // The photo root is not created by opening it.
    fs::remove_all(f.root());
    // The failed open records nothing, which is why the opener's call list below starts with the
    // event folder.
    auto missing = open_photo_root_blocking(*f.state, &opener);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Folder tidak ditemukan: " + f.root().string());
    EXPECT_FALSE(fs::exists(f.root()));

    // An event without a folder gets one ("Tanpa Event" without id and name),
    // and a recorded folder removed on disk is made again under its name.
    auto none = open_event_folder_blocking(*f.state, &opener, std::nullopt, std::nullopt);
    ASSERT_TRUE(none) << none.error();
    // Opening the no-event folder creates it, and with it the root removed above.
    EXPECT_EQ(*none, (f.root() / "Tanpa Event").string());
    auto party = open_event_folder_blocking(*f.state, &opener, "e1", "Pesta: 17/8");
    ASSERT_TRUE(party) << party.error();
    fs::remove_all(*party);
    // The recorded row wins over the new name: the same path comes back, and the folder is made
    // again there.
    EXPECT_EQ(*open_event_folder_blocking(*f.state, &opener, "e1", "Renamed"), *party);
    EXPECT_TRUE(fs::is_directory(*party));
    ASSERT_TRUE(open_photo_root_blocking(*f.state, &opener));
    // Four opens in call order; the failed root open at the start adds nothing.
    EXPECT_EQ(opener.calls, (std::vector<std::string>{"open:" + *none, "open:" + *party, "open:" + *party,
                                                      "open:" + f.root().string()}));

    // A path that names a file is no folder; an opener that cannot start says so.
    kt::write_text(f.root() / "file.jpg", "x");
    EXPECT_EQ(open_folder_in_file_manager(&opener, f.root() / "file.jpg").error(),
              "Folder tidak ditemukan: " + (f.root() / "file.jpg").string());
    opener.fail = "No such file or directory (os error 2)";
    EXPECT_EQ(open_photo_root_blocking(*f.state, &opener).error(),
              "Pengelola berkas tidak dapat dibuka: No such file or directory (os error 2)");
    // With no opener at all, only the common prefix is fixed. rfind(prefix, 0) == 0 checks that
    // the error starts with it.
    EXPECT_EQ(open_photo_root_blocking(*f.state, nullptr).error().rfind("Pengelola berkas tidak dapat dibuka: ", 0), 0u);
}

TEST(FolderActions, RevealShowsTheStoredFileWhereverItLies) {
    kt::PhotosFixture f;
    RecordingOpener opener;
    Job inside = kt::PhotosFixture::job("inside");
    inside.file_path = (f.root() / "Pesta" / "a.jpg").string();
    kt::write_text(inside.file_path, "x");
    Job outside = kt::PhotosFixture::job("outside");  // filed by an older version, not tidied yet
    // This path lies outside the photo root, and reveal is still expected to pass it to the opener
    // unchanged.
    outside.file_path = (f.tmp / "data" / "files" / "b.jpg").string();
    kt::write_text(outside.file_path, "x");
    Job vanished = kt::PhotosFixture::job("vanished");
    vanished.file_path = (f.root() / "Pesta" / "gone.jpg").string();
    // Stored without setting a file path, standing for a job whose photo was deleted.
    Job deleted = kt::PhotosFixture::job("deleted");
    for (const Job& j : {inside, outside, vanished, deleted}) f.store(j);

    ASSERT_TRUE(reveal_job_file_blocking(*f.state, &opener, "inside"));
    ASSERT_TRUE(reveal_job_file_blocking(*f.state, &opener, "outside"));
    EXPECT_EQ(opener.calls, (std::vector<std::string>{"reveal:" + inside.file_path, "reveal:" + outside.file_path}));
    EXPECT_EQ(reveal_job_file_blocking(*f.state, &opener, "vanished").error(),
              "File tidak ditemukan: " + vanished.file_path);
    EXPECT_EQ(reveal_job_file_blocking(*f.state, &opener, "deleted").error(), "File foto sudah dihapus dari disk");
    EXPECT_EQ(reveal_job_file_blocking(*f.state, &opener, "nope").error(), "Cetakan tidak ditemukan");
    // The three failures leave the two successful reveals as the only recorded calls.
    EXPECT_EQ(opener.calls.size(), 2u);
}
