// Reading what a user or a stored row names: only regular files are read,
// nothing waits on a pipe or a device, sizes are bounded by the caller, and
// the atomic write and copy never write through a link planted at their
// temporary name, and a descriptor has one owner.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void append(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
}

}  // namespace

TEST(RegularFiles, APipeADeviceOrAFolderAnswersAtOnce) {
    TempDir tmp;
    const fs::path fifo = tmp / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(tmp / "folder");
    struct Case {
        fs::path path;
        FileError::Kind kind;
        std::string text;
    } cases[] = {
        {tmp / "missing", FileError::Kind::Open, "No such file or directory (os error 2)"},
        {tmp / "folder", FileError::Kind::NotRegular, "Is a directory (os error 21)"},
        {fifo, FileError::Kind::NotRegular, "bukan file biasa"},
        {"/dev/zero", FileError::Kind::NotRegular, "bukan file biasa"},
        {"/dev/null", FileError::Kind::NotRegular, "bukan file biasa"},
    };
    // A pipe without a writer blocks a plain open for ever: fail rather than hang.
    Deadline deadline(10, "reading a pipe, a device or a folder");
    for (const auto& c : cases) {
        auto plain = read_file(c.path);
        ASSERT_FALSE(plain) << c.path;
        EXPECT_EQ(plain.error(), c.text) << c.path;

        auto opened = open_regular_file(c.path, 1024);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().kind, c.kind) << c.path;
        EXPECT_EQ(opened.error().not_found(), c.path == tmp / "missing") << c.path;
        EXPECT_EQ(opened.error().text(), c.text) << c.path;

        auto head = read_file_head(c.path, 16);
        ASSERT_FALSE(head) << c.path;
        EXPECT_EQ(head.error().text(), c.text) << c.path;
    }
}

TEST(RegularFiles, TheSizeLimitHoldsWhenOpenedAndWhileTheFileGrows) {
    TempDir tmp;
    const fs::path file = tmp / "f";
    write_text(file, std::string(1024, 'a'));
    auto exact = read_regular_file(file, 1024);
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(*exact, std::string(1024, 'a'));

    auto over = open_regular_file(file, 1023);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, FileError::Kind::TooLarge);
    EXPECT_EQ(over.error().text(), "Ukuran file melebihi 1023 byte");
    EXPECT_EQ((FileError{FileError::Kind::TooLarge, 0, 48ull << 20}.text()), "Ukuran file melebihi 48 MiB");
    EXPECT_EQ((FileError{FileError::Kind::TooLarge, 0, 64ull << 10}.text()), "Ukuran file melebihi 64 KiB");

    // Bytes written after the open are read on, up to the limit.
    auto opened = open_regular_file(file, 2000);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 1024u);
    append(file, std::string(500, 'b'));
    std::string grown;
    ASSERT_TRUE(read_rest(*opened, grown, 2000));
    EXPECT_EQ(grown, std::string(1024, 'a') + std::string(500, 'b'));

    auto again = open_regular_file(file, 2000);
    ASSERT_TRUE(again);
    append(file, std::string(1000, 'c'));
    std::string past;
    auto refused = read_rest(*again, past, 2000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FileError::Kind::TooLarge);
    EXPECT_LE(past.size(), 2000u);

    // A file that shrank after the open is read to its new end.
    auto shrinking = open_regular_file(file);
    ASSERT_TRUE(shrinking);
    fs::resize_file(file, 10);
    std::string rest;
    ASSERT_TRUE(read_rest(*shrinking, rest));
    EXPECT_EQ(rest, std::string(10, 'a'));
}

TEST(RegularFiles, TheHeadFirstThenTheRestAtTheFilesSize) {
    TempDir tmp;
    const fs::path file = tmp / "f";
    std::string content;
    for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
    write_text(file, content);

    auto head = read_file_head(file, 5);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "abcde");
    auto all = read_file_head(tmp / "f", 1 << 20);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, content);

    auto opened = open_regular_file(file);
    ASSERT_TRUE(opened);
    std::string bytes;
    ASSERT_TRUE(read_some(*opened, bytes, 7));
    EXPECT_EQ(bytes, "abcdefg");
    ASSERT_TRUE(read_rest(*opened, bytes));
    EXPECT_EQ(bytes, content);

    // A small file costs its size, not a fixed buffer.
    write_text(tmp / "small", "tiny");
    auto small = read_regular_file(tmp / "small", 16 << 20);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, "tiny");
    EXPECT_LT(small->capacity(), 4096u);
}

TEST(WriteFileAtomic, NeverWritesThroughALinkPlantedAtItsTemporaryName) {
    TempDir tmp;
    const fs::path target = tmp / "target.jpg";
    const fs::path victim = tmp / "victim";
    write_text(victim, "keep me");
    // Every name this process would try first: links to the victim, and one leftover file.
    std::vector<fs::path> planted;
    for (int i = 0; i < 16; ++i) {
        fs::path temp = target;
        temp += ".";
        temp += std::to_string(::getpid()) + "-" + std::to_string(i) + ".part";
        if (i == 3)
            write_text(temp, "leftover");
        else
            fs::create_symlink(victim, temp);
        planted.push_back(temp);
    }

    ASSERT_TRUE(write_file_atomic(target, "new picture", ".part"));
    EXPECT_EQ(slurp(target), "new picture");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(victim), "keep me");
    for (std::size_t i = 0; i < planted.size(); ++i) {
        if (i == 3)
            EXPECT_EQ(slurp(planted[i]), "leftover");
        else
            EXPECT_TRUE(fs::is_symlink(planted[i])) << planted[i];
    }
    // Nothing else is left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, planted.size() + 2);
}

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(UniqueFdTest, OwnsOneDescriptorAcrossMovesAndReportsALateCloseFailure) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    {
        UniqueFd a(raw[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw[0]);
        UniqueFd c(raw[1]);
        // Taking another descriptor closes the one held, once.
        c = std::move(b);
        EXPECT_FALSE(is_open(raw[1]));
        EXPECT_TRUE(is_open(raw[0]));
        EXPECT_EQ(c.get(), raw[0]);
    }
    EXPECT_FALSE(is_open(raw[0]));

    ASSERT_EQ(::pipe(raw), 0);
    UniqueFd kept(raw[0]);
    EXPECT_EQ(kept.release(), raw[0]);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(raw[0]));
    UniqueFd closing(raw[0]);
    EXPECT_EQ(closing.close(), 0);
    EXPECT_FALSE(is_open(raw[0]));
    EXPECT_EQ(closing.close(), 0);  // nothing held: nothing to report
    // A close that fails answers its errno instead of passing silently.
    ASSERT_EQ(::close(raw[1]), 0);
    UniqueFd stale(raw[1]);
    EXPECT_EQ(stale.close(), EBADF);
}

TEST(CopyFileAtomic, CopiesTheRestOfTheSourceInTheKernelOrByReading) {
    TempDir tmp;
    std::string big(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    write_text(tmp / "source", "skip" + big);

    // A regular file from its current offset (copy_file_range's case).
    UniqueFd src(::open((tmp / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(src);
    ASSERT_EQ(::lseek(src.get(), 4, SEEK_SET), 4);
    ASSERT_TRUE(copy_file_atomic(src.get(), AT_FDCWD, tmp / "from-file", tmp / "from-file.part",
                                 {.mode = 0600, .sync = true}));
    EXPECT_EQ(slurp(tmp / "from-file"), big);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "from-file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A pipe, which copy_file_range refuses: read and written instead.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd pipe_in(p[0]);
    UniqueFd pipe_out(p[1]);
    std::thread writer([&] {
        write_all(pipe_out.get(), big);
        pipe_out.reset();
    });
    UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto copied = copy_file_atomic(pipe_in.get(), dir.get(), "from-pipe", "from-pipe.part");
    writer.join();
    ASSERT_TRUE(copied) << os_error_text(copied.error());
    EXPECT_EQ(slurp(tmp / "from-pipe"), big);

    // A source that cannot be read: nothing takes the name, no temporary file stays.
    UniqueFd unreadable(::open((tmp / "source").c_str(), O_WRONLY | O_CLOEXEC));
    auto failed = copy_file_atomic(unreadable.get(), dir.get(), "never", "never.part");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EBADF);
    EXPECT_FALSE(fs::exists(tmp / "never"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "never.part")));
}

TEST(CopyFileAtomic, NeverWritesThroughALinkPlantedAtItsTemporaryName) {
    TempDir tmp;
    write_text(tmp / "source", "new picture");
    write_text(tmp / "victim", "keep me");
    fs::create_symlink(tmp / "victim", tmp / "photo.jpg.part");
    UniqueFd src(::open((tmp / "source").c_str(), O_RDONLY | O_CLOEXEC));

    // Without leave to replace it, the taken name fails the copy.
    auto refused = copy_file_atomic(src.get(), AT_FDCWD, tmp / "photo.jpg", tmp / "photo.jpg.part");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EEXIST);
    EXPECT_FALSE(fs::exists(tmp / "photo.jpg"));
    EXPECT_TRUE(fs::is_symlink(tmp / "photo.jpg.part"));
    EXPECT_EQ(slurp(tmp / "victim"), "keep me");

    // With it, the link itself goes (not what it points at) and the copy takes the name.
    ASSERT_TRUE(copy_file_atomic(src.get(), AT_FDCWD, tmp / "photo.jpg", tmp / "photo.jpg.part",
                                 {.replace_temp = true}));
    EXPECT_EQ(slurp(tmp / "photo.jpg"), "new picture");
    EXPECT_FALSE(fs::is_symlink(tmp / "photo.jpg"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "photo.jpg.part")));
    EXPECT_EQ(slurp(tmp / "victim"), "keep me");
}
