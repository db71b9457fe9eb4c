/*
 * Exercises the Google Drive side of the photo assistant on real temporary folders: finding
 * candidate sync folders under the home, the write probe, choosing and clearing the Drive root,
 * and the copy pass that mirrors shared events' folders into a Kestrova folder inside that root.
 * Tests that look up the home run inside a HomeScope, which points HOME at a temporary folder for
 * its lifetime. Each app state is opened over temporary data and photo folders, and drive_of reads
 * the drive status back after each step. Planted links, FIFOs and leftover part files check that
 * nothing outside the chosen folders is written through or followed.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "print/cups_backend.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <tuple>

#include "base/files.h"
#include "photos/drive_copy.h"
#include "photos/drive_folder.h"
#include "state/snapshot.h"
#include "storage/event_dirs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;

namespace {

// A folder that exists and that nobody, root included, can create files in.
const fs::path kUnwritable = "/proc/1";

// Sets HOME for the object's lifetime and puts the earlier value back on destruction, or unsets
// HOME when there was none.
class HomeScope {
public:
    explicit HomeScope(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeScope() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset on entry.
    std::optional<std::string> old_;
};

// The error_code form swallows failures, so a missing or unreadable folder yields an empty set
// instead of throwing.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// "<missing>" never equals real test content, so an absent file fails the comparison with a
// readable value.
std::string content(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// A failure is only a non-fatal expectation here and comes back as null, so callers follow with
// ASSERT_TRUE on the pointer.
std::unique_ptr<AppState> open_state(const fs::path& data, const fs::path& photos) {
    auto st = open_app_state(data, photos, make_cups_backend());
    EXPECT_TRUE(st) << st.error();
    return st ? std::move(*st) : nullptr;
}

// Returns a copy taken while the lock is held, so later passes do not change a status already
// read.
DriveStatus drive_of(AppState& s) { return (*s.state.lock())->drive; }

TEST(DriveCandidates, OffersTheSyncedFoldersOfTheHome) {
    TempDir home;
    TempDir elsewhere;
    const fs::path insync = home / "Insync";
    fs::create_directories(insync / "zed@contoh.id/Google Drive");
    fs::create_directories(insync / "ana@contoh.id/Google Drive");
    fs::create_directories(insync / "tanpa@contoh.id/Shared with me");  // no "Google Drive": not offered
    fs::create_directories(insync / "baca@contoh.id");
    // A symlink to a folder no one can create files in: still offered, but marked not writable.
    fs::create_symlink(kUnwritable, insync / "baca@contoh.id/Google Drive");
    fs::create_directories(home / "Google Drive");
    fs::create_directories(home / "GoogleDrive");
    fs::create_directories(home / "google-drive");
    fs::create_directories(home / "Awan Saya\\Foto");
    fs::create_directories(home / "sshfs");
    fs::create_directories(elsewhere / "remote");
    // The home folder's own mount table: a remote mounted in a folder with a
    // blank and a backslash, one where a listed folder already is, one outside
    // the home, the home itself, a mount of another kind, and a broken line.
    const std::string h = home.path().string();
    write_text(home / "mounts",
               "proc /proc proc rw,nosuid 0 0\n"
               "gdrive:Foto " + h + "/Awan\\040Saya\\134Foto fuse.rclone rw,nosuid,nodev 0 0\n"
               "kedua: " + h + "/GoogleDrive fuse.rclone rw 0 0\n"
               "luar: " + elsewhere.path().string() + "/remote fuse.rclone rw 0 0\n"
               "rumah: " + h + " fuse.rclone rw 0 0\n"
               "user@host:/srv " + h + "/sshfs fuse.sshfs rw 0 0\n"
               "rusak: " + h + "/sshfs\n");
    HomeScope scope(home.path());

    auto list = drive_candidates_in(home / "mounts");

    // Insync accounts come first in name order, though zed was made first; then the three fixed
    // home names; then the rclone mount with its escaped blank and backslash decoded. GoogleDrive
    // appears once, as a plain folder, although the table mounts it too, and sshfs, the mount
    // outside the home and the home itself are absent.
    const std::vector<DriveCandidate> want = {
        {(insync / "ana@contoh.id/Google Drive").string(), "My Drive \u00b7 ana@contoh.id", true},
        {(insync / "baca@contoh.id/Google Drive").string(), "My Drive \u00b7 baca@contoh.id", false},
        {(insync / "zed@contoh.id/Google Drive").string(), "My Drive \u00b7 zed@contoh.id", true},
        {(home / "Google Drive").string(), "My Drive", true},
        {(home / "GoogleDrive").string(), "My Drive", true},
        {(home / "google-drive").string(), "My Drive", true},
        {(home / "Awan Saya\\Foto").string(), "rclone \u00b7 gdrive:Foto", true},
    };
    EXPECT_EQ(list, want);
    // The probe leaves nothing behind.
    EXPECT_EQ(names_in(home / "GoogleDrive"), std::set<std::string>{});
    // The same home gives the same list again.
    EXPECT_EQ(drive_candidates_in(home / "mounts"), want);
    // No mount table: the folders alone.
    EXPECT_EQ(drive_candidates_in(home / "no-such-mounts").size(), want.size() - 1);

    // Each candidate becomes an object of path, label and writable, in that order, with the middle
    // dot written as raw UTF-8 rather than escaped.
    EXPECT_EQ(write_drive_candidates_json({{"/a/b", "My Drive \u00b7 x", false}}),
              "[{\"path\":\"/a/b\",\"label\":\"My Drive \u00b7 x\",\"writable\":false}]");
}

// Fields are decoded the mount table's way: a backslash followed by exactly three octal digits
// stands for one byte.
TEST(DriveCandidates, MountTableFieldsAreReadSafely) {
    struct Case {
        std::string field;
        std::string want;
    };
    // \011, \012 and \134 give tab, newline and backslash; two digits, digits out of octal range,
    // a zero byte and a lone trailing backslash are all left as written.
    const Case cases[] = {
        {"/home/ana/Awan\\040Saya", "/home/ana/Awan Saya"},
        {"/home/ana/a\\011b\\012c\\134d", "/home/ana/a\tb\nc\\d"},
        {"/home/ana/tanpa\\04", "/home/ana/tanpa\\04"},   // cut short: kept as written
        {"/home/ana/\\999", "/home/ana/\\999"},           // not octal
        {"/home/ana/\\000", "/home/ana/\\000"},           // never a NUL
        {"/home/ana/\\", "/home/ana/\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.want) << c.field;

    const std::string table =
        "a: /home/ana/a fuse.rclone rw 0 0\n"
        "b: /home/anabel/b fuse.rclone rw 0 0\n"    // a sibling whose name begins with the home's
        "c: /home/ana/../bob/c fuse.rclone rw 0 0\n" // leaves the home
        "d: relative/d fuse.rclone rw 0 0\n"
        "e: /home/ana/e fuse.rclone\n"              // no options: still a mount of that kind
        "f: /home/ana/\n"
        "\n";
    // Only fuse.rclone lines whose mount point is an absolute path strictly below the home
    // survive, and the remote keeps its colon. anabel is not under ana, the path with .. is
    // dropped though it begins with the home, "f" is the home itself with no type, and the blank
    // line is skipped.
    EXPECT_EQ(rclone_mounts_under(table, "/home/ana"),
              (std::vector<RcloneMount>{{"a:", "/home/ana/a"}, {"e:", "/home/ana/e"}}));
}

TEST(DriveCandidates, NothingWithoutAHome) {
    TempDir tmp;
    {
        // A home that does not exist.
        HomeScope scope(tmp / "nowhere");
        EXPECT_TRUE(drive_candidates().empty());
    }
    {
        // A relative home is not used.
        HomeScope scope("relative/home");
        EXPECT_TRUE(drive_candidates().empty());
    }
    {
        HomeScope scope(tmp.path());  // a home without any Drive layout
        EXPECT_TRUE(drive_candidates().empty());
    }
}

TEST(WriteProbe, CreatesNothingElsewhereAndLeavesNothing) {
    TempDir tmp;
    const fs::path dir = tmp / "drive";
    fs::create_directories(dir);
    // The probe works under this name, unique to the process, so the checks below plant things
    // exactly where it will write.
    const std::string probe = fmt::format(".kestrova-write-test-{}", ::getpid());

    EXPECT_TRUE(probe_writable(dir));
    EXPECT_TRUE(names_in(dir).empty());
    // /proc/1 refuses new files; a missing folder and a relative path also answer false.
    EXPECT_FALSE(probe_writable(kUnwritable));
    EXPECT_FALSE(probe_writable(tmp / "missing"));
    EXPECT_FALSE(probe_writable("relative"));

    // Whatever is planted under the probe's name is neither followed,
    // truncated nor waited on.
    write_text(tmp / "victim", "keep me");
    // Each planted entry is gone after the probe: link() and mkfifo() on the same name would fail
    // while the entry was still there, and the ASSERTs require them to succeed.
    fs::create_symlink(tmp / "victim", dir / probe);
    EXPECT_TRUE(probe_writable(dir));
    ASSERT_EQ(::link((tmp / "victim").c_str(), (dir / probe).c_str()), 0);
    EXPECT_TRUE(probe_writable(dir));
    ASSERT_EQ(::mkfifo((dir / probe).c_str(), 0666), 0);
    EXPECT_TRUE(probe_writable(dir));
    // Neither the symlink nor the hard link let the probe change the target's content.
    EXPECT_EQ(content(tmp / "victim"), "keep me");
    EXPECT_TRUE(names_in(dir).empty());
}

TEST(DriveRoot, SetCheckedTrimmedAndCleared) {
    TempDir tmp;
    auto state = open_state(tmp / "data", tmp / "photos");
    ASSERT_TRUE(state);
    const fs::path drive = tmp / "My Drive";
    fs::create_directories(drive);
    write_text(tmp / "file", "x");

    struct Refusal { std::string path; std::string text; };
    // A missing path, a regular file and a relative path get the same refusal; an existing but
    // unwritable folder gets its own.
    for (const auto& r : {Refusal{(tmp / "missing").string(), "Folder itu tidak ada"},
                          Refusal{(tmp / "file").string(), "Folder itu tidak ada"},
                          Refusal{"My Drive", "Folder itu tidak ada"},
                          Refusal{kUnwritable.string(), "Folder itu tidak bisa ditulis"}}) {
        auto res = set_drive_root(*state, r.path);
        ASSERT_FALSE(res) << r.path;
        EXPECT_EQ(res.error(), r.text) << r.path;
    }
    // A refused path leaves no root stored.
    EXPECT_EQ(load_drive_root(*state).value(), "");

    (*state->state.lock())->drive.copied = 7;
    (*state->state.lock())->drive.detail = "old";
    // The leading blanks and the trailing ideographic space and newline are trimmed before the
    // folder is checked and stored; the detail is cleared, the copy count is kept, and the
    // snapshot sees the new root.
    ASSERT_TRUE(set_drive_root(*state, " \t" + drive.string() + "\u3000\n"));
    EXPECT_EQ(load_drive_root(*state).value(), drive.string());
    auto d = drive_of(*state);
    EXPECT_EQ(d.root, drive.string());
    EXPECT_TRUE(d.ready);
    EXPECT_EQ(d.detail, "");
    EXPECT_EQ(d.copied, 7u);
    EXPECT_EQ(build_snapshot(*state)->drive.root, drive.string());

    // A blank value detaches: the root is emptied and ready turns false, while the copy count
    // stays 7.
    ASSERT_TRUE(set_drive_root(*state, "  "));
    EXPECT_EQ(load_drive_root(*state).value(), "");
    d = drive_of(*state);
    EXPECT_EQ(d.root, "");
    EXPECT_FALSE(d.ready);
    EXPECT_EQ(d.copied, 7u);
}

TEST(DriveRoot, SystemFolderIsMadeWhereverTheRootWent) {
    TempDir tmp;
    auto state = open_state(tmp / "data", tmp / "photos");
    ASSERT_TRUE(state);
    // Without a root there is nowhere to make the folder.
    EXPECT_EQ(ensure_drive_system_folder(*state).error(), "Belum ada folder Google Drive yang dipilih");

    const fs::path drive = tmp / "mnt/My Drive";
    fs::create_directories(drive);
    ASSERT_TRUE(set_drive_root(*state, drive.string()));
    // The root is gone from disk, yet root/Kestrova is made again, parents included.
    fs::remove_all(tmp / "mnt");  // unmounted after it was chosen
    auto folder = ensure_drive_system_folder(*state);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, drive / "Kestrova");
    EXPECT_TRUE(fs::is_directory(*folder));

    ASSERT_TRUE(set_drive_root(*state, tmp.path().string()));
    write_text(tmp / "Kestrova", "a file where the folder should be");
    // A file in the way is reported with the OS error text and number.
    EXPECT_EQ(ensure_drive_system_folder(*state).error(), "Not a directory (os error 20)");
}

// An assistant with one event folder and a Drive folder.
struct CopyFixture {
    TempDir tmp;
    fs::path home = tmp / "home";
    // Photos live in home/Kestrova, so a test that picks home as the Drive root makes
    // root/Kestrova the photos folder itself.
    fs::path photos = home / "Kestrova";
    fs::path drive = tmp / "drive";
    std::unique_ptr<AppState> state;

    CopyFixture() {
        fs::create_directories(drive);
        state = open_state(tmp / "data", photos);
    }
    // Files the event through ensure_event_dir and returns an empty path if that fails, after
    // recording the failure.
    fs::path event_folder(const std::optional<std::string>& id, const std::optional<std::string>& name) {
        auto dir = ensure_event_dir(state->db, photos, id, name);
        EXPECT_TRUE(dir) << dir.error();
        return dir.value_or(fs::path());
    }
    // Where a pass puts an event's copy: root/Kestrova/<event folder name>.
    fs::path copy_of(const std::string& folder) { return drive / "Kestrova" / folder; }
};

TEST(DriveCopy, CopiesEachSharedEventsFilesOnce) {
    CopyFixture f;
    auto& s = *f.state;
    fs::path pesta = f.event_folder("ev-1", "Pesta");
    fs::path lain = f.event_folder("ev-2", "Lain");
    // 300000 bytes of varying content, so a truncated copy differs from the source.
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    write_text(pesta / "a.jpg", big);
    write_text(pesta / "b.jpg", "bbbb");
    write_text(pesta / "QR - Pesta.png", "png");
    // Of these, only a.jpg, b.jpg, the QR picture and link.jpg are copied; the .part file, the
    // file in sub and the link to a folder are left out.
    write_text(pesta / "c.jpg.99.part", "half");
    write_text(pesta / "sub/d.jpg", "nested");
    write_text(f.tmp / "outside.jpg", "linked");
    fs::create_symlink(f.tmp / "outside.jpg", pesta / "link.jpg");
    fs::create_symlink(f.tmp.path(), pesta / "dirlink");
    write_text(lain / "x.jpg", "not shared");

    // Switching sharing on needs a root first; switching it off does not.
    EXPECT_EQ(set_event_drive(s, "ev-1", true).error(), "Pilih folder Google Drive dulu di daftar event Galeri");
    EXPECT_TRUE(set_event_drive(s, "ev-2", false));
    ASSERT_TRUE(set_drive_root(s, f.drive.string()));
    ASSERT_TRUE(set_event_drive(s, "ev-1", true));
    ASSERT_TRUE(set_event_drive(s, "ev-9", true));  // switched on, nothing filed yet

    drive_copy_pass(s);
    auto d = drive_of(s);
    // 4 = a.jpg, b.jpg, the QR picture and link.jpg; ev-9 has no folder and ev-2 is not shared, so
    // Kestrova holds only Pesta.
    EXPECT_EQ(d.copied, 4u);
    EXPECT_EQ(d.failed, 0u);
    EXPECT_TRUE(d.ready);
    EXPECT_EQ(d.detail, "");
    EXPECT_EQ(names_in(f.drive / "Kestrova"), std::set<std::string>{"Pesta"});
    EXPECT_EQ(names_in(f.copy_of("Pesta")), (std::set<std::string>{"a.jpg", "b.jpg", "QR - Pesta.png", "link.jpg"}));
    EXPECT_EQ(content(f.copy_of("Pesta") / "a.jpg"), big);
    EXPECT_EQ(content(f.copy_of("Pesta") / "link.jpg"), "linked");
    // A link to a file is copied as the file's content, not as a link.
    EXPECT_FALSE(fs::is_symlink(f.copy_of("Pesta") / "link.jpg"));

    // A quiet pass copies nothing more.
    drive_copy_pass(s);
    EXPECT_EQ(drive_of(s).copied, 4u);

    // A copy cut short is copied again; a change of the same size is not.
    fs::resize_file(f.copy_of("Pesta") / "a.jpg", 10);
    write_text(pesta / "b.jpg", "BBBB");
    drive_copy_pass(s);
    EXPECT_EQ(drive_of(s).copied, 5u);
    EXPECT_EQ(content(f.copy_of("Pesta") / "a.jpg"), big);
    EXPECT_EQ(content(f.copy_of("Pesta") / "b.jpg"), "bbbb");

    // Switched off: new photos stay home, copies already made stay in the Drive.
    ASSERT_TRUE(set_event_drive(s, "ev-1", false));
    write_text(pesta / "e.jpg", "new");
    drive_copy_pass(s);
    EXPECT_FALSE(fs::exists(f.copy_of("Pesta") / "e.jpg"));
    EXPECT_TRUE(fs::exists(f.copy_of("Pesta") / "a.jpg"));
    // The count is unchanged, since the switched-off event was not visited.
    EXPECT_EQ(drive_of(s).copied, 5u);
    EXPECT_TRUE(drive_of(s).ready);
}

TEST(DriveCopy, FailuresAreCountedPerPass) {
    CopyFixture f;
    auto& s = *f.state;
    fs::path pesta = f.event_folder("ev-1", "Pesta");
    write_text(pesta / "ok.jpg", "ok");
    write_text(pesta / "d.jpg", "blocked");
    // A folder sitting at d.jpg's copy path makes that one file fail on every pass.
    fs::create_directories(f.copy_of("Pesta") / "d.jpg");  // a folder where the copy should go
    ASSERT_TRUE(set_drive_root(s, f.drive.string()));
    ASSERT_TRUE(set_event_drive(s, "ev-1", true));

    for (int pass = 0; pass < 2; ++pass) {
        drive_copy_pass(s);
        auto d = drive_of(s);
        // failed counts this pass alone, not a running total, and copied stays 1 because ok.jpg is
        // already copied.
        EXPECT_EQ(d.failed, 1u) << "pass " << pass;
        EXPECT_EQ(d.copied, 1u);
        EXPECT_TRUE(d.ready) << "a file failure alone leaves the folder usable";
        EXPECT_EQ(d.detail, "");
    }
    // The blocking folder is left where it was.
    EXPECT_EQ(names_in(f.copy_of("Pesta")), (std::set<std::string>{"ok.jpg", "d.jpg"}));

    // The event folder vanished from disk: the event fails, the root is still fine.
    fs::remove_all(pesta);
    drive_copy_pass(s);
    auto d = drive_of(s);
    EXPECT_EQ(d.failed, 1u);
    // A missing event folder makes the pass report the folder error and mark the status not ready,
    // while the root itself is fine.
    EXPECT_FALSE(d.ready);
    EXPECT_EQ(d.detail, "Folder Drive tidak dapat ditulis: No such file or directory (os error 2)");

    // The Drive folder went away: nothing is copied, the status says why.
    fs::remove_all(f.drive);
    drive_copy_pass(s);
    d = drive_of(s);
    EXPECT_FALSE(d.ready);
    // With the root missing, no event is tried: failed is 0, copied keeps its total, and the pass
    // does not recreate the root.
    EXPECT_EQ(d.failed, 0u);
    EXPECT_EQ(d.copied, 1u);
    EXPECT_EQ(d.detail, "Folder Drive tidak ditemukan. Periksa program sinkronisasinya (rclone, Insync, atau sejenisnya) masih berjalan.");
    EXPECT_FALSE(fs::exists(f.drive));

    // No event shared: the root is still checked at each pass.
    ASSERT_TRUE(set_event_drive(s, "ev-1", false));
    drive_copy_pass(s);
    EXPECT_EQ(drive_of(s).detail, "Folder Drive tidak ditemukan. Periksa program sinkronisasinya (rclone, Insync, atau sejenisnya) masih berjalan.");
    fs::create_directories(f.drive);
    drive_copy_pass(s);
    // Once the root is back, the next pass reports ready again with no detail.
    EXPECT_TRUE(drive_of(s).ready);
    EXPECT_EQ(drive_of(s).detail, "");

    // Detached: passes leave the status as the operator's command set it.
    ASSERT_TRUE(set_drive_root(s, ""));
    fs::remove_all(f.drive);
    drive_copy_pass(s);
    EXPECT_EQ(drive_of(s).root, "");
    // With no root, the pass changes nothing, even though the old folder is gone.
    EXPECT_EQ(drive_of(s).detail, "");
}

TEST(DriveCopy, RootOnTheHomeCopiesNothingOntoItself) {
    CopyFixture f;
    auto& s = *f.state;
    fs::path pesta = f.event_folder("ev-1", "Pesta");
    fs::path none = f.event_folder(std::nullopt, std::nullopt);
    write_text(pesta / "a.jpg", "aaaa");
    write_text(none / "n.jpg", "nnnn");
    // The root is the home, so root/Kestrova is the photos folder and each copy's destination
    // would be its own source.
    ASSERT_TRUE(set_drive_root(s, f.home.string()));
    ASSERT_TRUE(set_event_drive(s, "ev-1", true));
    // Also shares the folder of photos filed without an event.
    ASSERT_TRUE(set_event_drive(s, std::nullopt, true));

    drive_copy_pass(s);
    drive_copy_pass(s);
    auto d = drive_of(s);
    // Two passes copy nothing and count no failure, and the files keep their content.
    EXPECT_EQ(d.copied, 0u);
    EXPECT_EQ(d.failed, 0u);
    EXPECT_TRUE(d.ready);
    EXPECT_EQ(names_in(pesta), std::set<std::string>{"a.jpg"});
    EXPECT_EQ(content(pesta / "a.jpg"), "aaaa");
    EXPECT_EQ(content(none / "n.jpg"), "nnnn");
}

TEST(DriveCopy, NeverWritesThroughPlantedNamesOrOutOfTheRoot) {
    CopyFixture f;
    fs::path pesta = f.event_folder("ev-1", "Pesta");
    write_text(pesta / "a.jpg", "new photo");
    write_text(f.tmp / "victim", "keep me");
    fs::create_directories(f.copy_of("Pesta"));
    // A link planted at the temporary name this process copies through, "<name>.<pid>.part",
    // pointing at a file outside.
    fs::create_symlink(f.tmp / "victim", f.copy_of("Pesta") / fmt::format("a.jpg.{}.part", ::getpid()));
    write_text(f.tmp / "elsewhere/z.jpg", "zzz");

    // Folder names that climb out ("../elsewhere", "..") or are empty are skipped without counting
    // as failures.
    DrivePass pass = copy_shared_events(f.drive, f.photos,
                                        {{"ev-1", "Pesta"}, {"ev-x", "../elsewhere"}, {"ev-y", ".."}, {"ev-z", ""}});
    EXPECT_EQ(pass.copied, 1u);
    EXPECT_EQ(pass.failed, 0u);
    EXPECT_FALSE(pass.error);
    // The copy replaced the planted link instead of writing through it, and nothing was made
    // beside Pesta.
    EXPECT_EQ(content(f.tmp / "victim"), "keep me");
    EXPECT_EQ(content(f.copy_of("Pesta") / "a.jpg"), "new photo");
    EXPECT_EQ(names_in(f.copy_of("Pesta")), std::set<std::string>{"a.jpg"});
    EXPECT_EQ(names_in(f.drive / "Kestrova"), std::set<std::string>{"Pesta"});
    EXPECT_FALSE(fs::exists(f.drive / "elsewhere"));
}

TEST(DriveCopy, LeftoversOfACopyCutShortGoAndFolderLinksAreNotFollowed) {
    CopyFixture f;
    fs::path pesta = f.event_folder("ev-1", "Pesta");
    write_text(pesta / "a.jpg", "photo");
    // An event whose folder was replaced by a link to a private folder, and
    // one whose folder is a link to another event's folder.
    write_text(f.tmp / "private/secret.txt", "secret");
    // Both events' folders are made first and then replaced by symlinks.
    for (auto [id, name, to] : {std::tuple{"ev-2", "Tautan", f.tmp / "private"}, std::tuple{"ev-3", "Kembar", pesta}}) {
        fs::path linked = f.event_folder(id, name);
        fs::remove(linked);
        fs::create_symlink(to, linked);
    }
    // Left in the Drive by copiers that are gone (no process has these
    // numbers: the system gives smaller ones); beside them files that only
    // look alike, and a copy of a copier still running.
    fs::create_directories(f.copy_of("Pesta"));
    // The parent of the test process is running, so this part file must be kept.
    const std::string live = fmt::format("b.jpg.{}.part", ::getppid());
    for (auto name : {"a.jpg.999999999.part", "c.jpg.4194304.part", "notes.part", "d.jpg.12x.part", ".7.part",
                      live.c_str()})
        write_text(f.copy_of("Pesta") / name, "half");

    DrivePass pass = copy_shared_events(f.drive, f.photos, {{"ev-1", "Pesta"}, {"ev-2", "Tautan"}, {"ev-3", "Kembar"}});
    EXPECT_EQ(pass.copied, 1u);
    // Both linked event folders fail instead of being followed, and the pass error carries the OS
    // error.
    EXPECT_EQ(pass.failed, 2u);
    EXPECT_EQ(pass.error, "Folder Drive tidak dapat ditulis: Not a directory (os error 20)");
    EXPECT_EQ(names_in(f.copy_of("Pesta")),
              (std::set<std::string>{"a.jpg", "notes.part", "d.jpg.12x.part", ".7.part", live}));
    EXPECT_FALSE(fs::exists(f.copy_of("Tautan") / "secret.txt"));
    EXPECT_FALSE(fs::exists(f.copy_of("Kembar") / "a.jpg"));
}

TEST(DriveCopy, RootCheck) {
    TempDir tmp;
    write_text(tmp / "file", "x");
    // A writable folder passes with no message.
    EXPECT_EQ(check_drive_root(tmp.path()), std::nullopt);
    const std::string missing = "Folder Drive tidak ditemukan. Periksa program sinkronisasinya (rclone, Insync, atau sejenisnya) masih berjalan.";
    EXPECT_EQ(check_drive_root(tmp / "gone"), missing);
    // A missing path, a file and a relative path all get the not-found message; an unwritable
    // folder gets the permission one.
    EXPECT_EQ(check_drive_root(tmp / "file"), missing);
    EXPECT_EQ(check_drive_root("relative/drive"), missing);
    EXPECT_EQ(check_drive_root(kUnwritable), "Folder Drive tidak bisa ditulis. Periksa izin foldernya.");
}

}  // namespace
