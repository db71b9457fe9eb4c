// Reading what a user or a stored row names: only regular files are read,
// nothing waits on a pipe or a device, sizes are bounded by the caller, and
// the atomic write never writes through a link planted at its temporary name.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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
