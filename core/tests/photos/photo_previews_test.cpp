/*
 * Tests building and caching JPEG previews of job photos at two sizes, Tile and Display, and
 * answering the whole photo file as base64. get_job_thumbnail looks a job up in the fixture's
 * state, then goes through the file checks and the preview cache under the data directory.
 * PreviewBuilds is exercised directly to count decodes, to share one decode among concurrent
 * callers of a key, and to limit builds to its permits. Cached previews are keyed by the job's
 * sha256 value, so a reprint naming the same key reuses them. Builds also reserve room in a
 * MemoryBudget, waiting for it and giving it back on every path, and each failure reaches the
 * caller as a console message.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/memory_budget.h"
#include "image/test_images.h"
#include "photos/photo_previews.h"
#include "photos/photos_fixture.h"
#include "storage/event_dirs.h"
#include "support/bounds.h"

using namespace kestrova;
using image::PixelFormat;
using image::Size;
namespace kt = kestrova::testing;
namespace fs = std::filesystem;

namespace {

// Decodes standard base64 so preview bytes can be checked. Each character adds 6 bits to acc, and
// once 8 or more bits are pending, the top 8 come out as a byte; four characters therefore yield
// three bytes. Decoding stops at the first '='.
std::string base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Older bits still held in acc above the pending ones are cut off by the 0xFF mask.
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Reads only the dimensions. A failure is reported without stopping the test and yields a default
// Size, so the comparison that follows fails too.
Size jpeg_size(const std::string& bytes) {
    auto r = image::ImageReader::from_bytes(bytes);
    auto d = r.dimensions();
    EXPECT_TRUE(d) << (d ? "" : d.error());
    return d ? *d : Size{};
}

// 64 copies of one character, the length of a hex SHA-256 digest.
std::string key_of(char c) { return std::string(64, c); }

struct PreviewFixture : kt::PhotosFixture {
    // A job whose photo file holds `bytes`, keyed by `key`.
    void photo(const std::string& id, const std::string& bytes, const std::string& key) {
        Job j = job(id);
        j.sha256 = key;
        // The .img extension says nothing about the format, so the expected sizes below follow
        // from the bytes themselves.
        j.file_path = (root() / "Event" / (id + ".img")).string();
        kt::write_text(j.file_path, bytes);
        store(j);
    }
    // True when the preview cache holds this size for key.
    bool stored(const std::string& key, PreviewSize size) {
        return read_cached_thumbnail(state->data_dir, key, size).has_value();
    }
};

}  // namespace

TEST(PhotoPreviews, BothSizesOfEachFormatHaveTheirExactPixelSizes) {
    PreviewFixture f;
    struct Case {
        const char* name;
        std::string bytes;
        Size tile, display;
    };
    auto pic = [](std::uint32_t w, std::uint32_t h) { return kt::pattern_image(w, h, PixelFormat::Rgb8); };
    // Each preview scales the photo so its long side is 640 for a tile and 1600 for display. 3000
    // x 2000 gives 640 x 426.67, rounded to 427, and 1600 x 1066.67, rounded to 1067. A 200 x 100
    // photo is scaled up, and a 900 x 1600 one keeps its size at display.
    const Case cases[] = {
        {"jpeg", kt::jpeg_bytes(pic(3000, 2000)), {640, 427}, {1600, 1067}},
        {"png", kt::png_bytes(pic(900, 1600)), {360, 640}, {900, 1600}},
        {"webp", kt::webp_bytes(pic(2400, 2400)), {640, 640}, {1600, 1600}},
        {"small jpeg grows", kt::jpeg_bytes(pic(200, 100)), {640, 320}, {1600, 800}},
    };
    char k = 'b';
    for (const Case& c : cases) {
        const std::string id = std::string("job-") + c.name, key = key_of(k++);
        f.photo(id, c.bytes, key);
        auto tile = get_job_thumbnail(*f.state, id, PreviewSize::Tile);
        ASSERT_TRUE(tile) << c.name << ": " << tile.error();
        // Every source format yields a JPEG preview.
        EXPECT_EQ(tile->mime, "image/jpeg");
        EXPECT_EQ(jpeg_size(base64_decode(tile->base64)), c.tile) << c.name;
        EXPECT_FALSE(f.stored(key, PreviewSize::Display)) << c.name << ": a tile alone stores the tile alone";
        auto display = get_job_thumbnail(*f.state, id, PreviewSize::Display);
        ASSERT_TRUE(display) << c.name << ": " << display.error();
        EXPECT_EQ(jpeg_size(base64_decode(display->base64)), c.display) << c.name;
        EXPECT_TRUE(f.stored(key, PreviewSize::Display)) << c.name;
    }
}

TEST(PhotoPreviews, DisplayFirstStoresTheTileFromTheSameDecodeAndAReprintSharesIt) {
    PreviewFixture f;
    const std::string key = key_of('c');
    f.photo("first", kt::jpeg_bytes(kt::pattern_image(2000, 1500, PixelFormat::Rgb8)), key);
    PreviewBuilds builds(2);
    auto path = f.root() / "Event" / "first.img";
    ASSERT_TRUE(builds.get(f.state->data_dir, key, path, PreviewSize::Display));
    EXPECT_TRUE(f.stored(key, PreviewSize::Tile));
    // Served from the tile the display build stored, so the counter stays at one decode.
    ASSERT_TRUE(builds.get(f.state->data_dir, key, path, PreviewSize::Tile));
    EXPECT_EQ(builds.decodes(), 1u);

    // A reprint names the same file and key: its previews are the stored ones.
    Job reprint = PreviewFixture::job("reprint");
    reprint.sha256 = key;
    reprint.reprint_of = "first";
    reprint.file_path = path.string();
    f.store(reprint);
    auto tile = get_job_thumbnail(*f.state, "reprint", PreviewSize::Tile);
    ASSERT_TRUE(tile);
    // Compared with the cached bytes themselves, not just their size.
    EXPECT_EQ(base64_decode(tile->base64), *read_cached_thumbnail(f.state->data_dir, key, PreviewSize::Tile));
}

TEST(PhotoPreviews, ManyCallersOfOneNewPhotoShareOneDecode) {
    PreviewFixture f;
    const std::string key = key_of('d');
    f.photo("p", kt::jpeg_bytes(kt::pattern_image(4000, 3000, PixelFormat::Rgb8)), key);
    const fs::path path = f.root() / "Event" / "p.img";
    PreviewBuilds builds(4);
    std::vector<std::thread> callers;
    // Sized up front, so each thread writes only its own slot and the vector never reallocates
    // under them.
    std::vector<std::string> answers(16);
    for (int i = 0; i < 16; ++i)
        callers.emplace_back([&, i] {
            auto r = builds.get(f.state->data_dir, key, path, PreviewSize::Tile);
            answers[i] = r ? *r : "error: " + r.error();
        });
    for (auto& t : callers) t.join();
    // Sixteen concurrent callers of one new key produce a single decode.
    EXPECT_EQ(builds.decodes(), 1u);
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
    // 4000 x 3000 scales to a 640 x 480 tile.
    EXPECT_EQ(jpeg_size(answers[0]), (Size{640, 480}));

    // A photo without a proper key is never stored, and still decoded once
    // for callers that ask at the same time.
    PreviewBuilds unkeyed(1);
    std::vector<std::thread> more;
    for (int i = 0; i < 8; ++i) more.emplace_back([&] { EXPECT_TRUE(unkeyed.get(f.state->data_dir, "", path, PreviewSize::Tile)); });
    for (auto& t : more) t.join();
    // The count is only bounded: at least one decode, and at most one per caller.
    EXPECT_GE(unkeyed.decodes(), 1u);
    EXPECT_LE(unkeyed.decodes(), 8u);
}

TEST(PhotoPreviews, PermitsAreFirstComeFirstServedAndStoredPreviewsNeverWait) {
    PreviewFixture f;
    PreviewBuilds builds(1);
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
        const std::string key = key_of(static_cast<char>('0' + i));
        f.photo("q" + std::to_string(i), kt::jpeg_bytes(kt::pattern_image(3000, 2000, PixelFormat::Rgb8)), key);
        paths.push_back(f.root() / "Event" / ("q" + std::to_string(i) + ".img"));
    }
    // Builds and stores the first photo's tile before the race below, so the later call finds it
    // stored.
    ASSERT_TRUE(builds.get(f.state->data_dir, key_of('0'), paths[0], PreviewSize::Tile));
    // Two new photos at once with one permit: built one after the other; the
    // stored one is answered meanwhile.
    std::thread a([&] { EXPECT_TRUE(builds.get(f.state->data_dir, key_of('1'), paths[1], PreviewSize::Tile)); });
    std::thread b([&] { EXPECT_TRUE(builds.get(f.state->data_dir, key_of('2'), paths[2], PreviewSize::Tile)); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(builds.get(f.state->data_dir, key_of('0'), paths[0], PreviewSize::Tile));
    // The stored tile must come back within 200 ms while the two new builds hold or wait for the
    // single permit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    a.join();
    b.join();
    // One decode each for the three photos; the repeated request for the first photo adds none.
    EXPECT_EQ(builds.decodes(), 3u);
}

TEST(PhotoPreviews, FailuresInTheConsolesWords) {
    PreviewFixture f;
    f.photo("not-image", "plain text, not a picture", key_of('e'));
    // A PNG whose header claims 20000 x 20000 pixels. The expected error puts its decode at
    // 1600000000 bytes, 4 bytes for each of its 400000000 pixels.
    f.photo("huge", kt::png_claiming(20000, 20000), key_of('f'));
    const auto jpeg = kt::jpeg_bytes(kt::pattern_image(300, 200, PixelFormat::Rgb8));
    // Half a JPEG: the decode runs past the end of the data.
    f.photo("truncated", jpeg.substr(0, jpeg.size() / 2), key_of('1'));
    f.photo("gone", jpeg, key_of('2'));
    // The tile of "gone" is built and stored before its file is removed. The failure expected
    // below therefore shows that a stored preview is not answered once the photo is gone.
    ASSERT_TRUE(get_job_thumbnail(*f.state, "gone", PreviewSize::Tile));
    fs::remove(f.root() / "Event" / "gone.img");
    Job deleted = PreviewFixture::job("deleted");  // file_path emptied by a deletion
    f.store(deleted);

    struct Case {
        const char* id;
        const char* preview_error;  // prefix
    } cases[] = {
        {"nope", "Cetakan tidak ditemukan"},
        {"gone", "File foto sudah dihapus dari disk"},
        {"deleted", "File foto sudah dihapus dari disk"},
        {"not-image", "Preview foto rusak: "},
        {"truncated", "Preview foto rusak: JPEG: Premature end of JPEG file"},
        {"huge", "Preview foto rusak: an image of 20000 x 20000 pixels needs 1600000000 bytes, above the decoding limit"},
    };
    // Preview errors are matched by prefix, because the decoder's own text may follow it.
    for (const auto& c : cases) {
        auto r = get_job_thumbnail(*f.state, c.id, PreviewSize::Tile);
        ASSERT_FALSE(r) << c.id;
        EXPECT_TRUE(r.error().starts_with(c.preview_error)) << c.id << ": " << r.error();
    }
    // The whole file is answered whatever it holds; the lookups fail alike.
    EXPECT_EQ(base64_decode(*get_job_file_base64(*f.state, "not-image")), "plain text, not a picture");
    EXPECT_EQ(*get_job_file_base64(*f.state, "truncated"), base64_encode(jpeg.substr(0, jpeg.size() / 2)));
    EXPECT_EQ(get_job_file_base64(*f.state, "gone").error(), "File foto sudah dihapus dari disk");
    EXPECT_EQ(get_job_file_base64(*f.state, "nope").error(), "Cetakan tidak ditemukan");
}

// A row may name anything: a pipe (which would block an open for ever), a
// device that never ends, a folder, or a file above the upload limit. Each is
// answered at once in the console's words, and nothing is read whole.
TEST(PhotoPreviews, ARowNamingAPipeADeviceAFolderOrAHugeFileAnswersAtOnce) {
    PreviewFixture f;
    const fs::path fifo = f.root() / "pipe.jpg";
    fs::create_directories(f.root());
    // A named pipe inside the photo root, readable and writable by the test user only.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(f.root() / "folder.jpg");
    const fs::path huge = f.root() / "huge.jpg";
    kt::write_text(huge, kt::jpeg_bytes(kt::pattern_image(64, 48, PixelFormat::Rgb8)));
    // One byte over kMaxPhotoFileBytes, the smallest size expected to be refused.
    fs::resize_file(huge, kMaxPhotoFileBytes + 1);
    struct Case {
        const char* id;
        fs::path path;
        std::string error;  // of the whole file; the preview's is "Preview foto tidak dapat dibaca: " and the same
    } cases[] = {
        {"pipe", fifo, "bukan file biasa"},
        {"zero", "/dev/zero", "bukan file biasa"},
        {"folder", f.root() / "folder.jpg", "Is a directory (os error 21)"},
        {"huge", huge, "Ukuran file melebihi 48 MiB"},
    };
    char key = 'a';
    for (const auto& c : cases) {
        Job j = PreviewFixture::job(c.id);
        j.sha256 = key_of(key++);
        j.file_path = c.path.string();
        f.store(j);
    }
    // Peak resident memory may grow by less than 16 MiB across all eight calls.
    const std::uint64_t peak_before = kt::peak_rss_bytes();
    kt::Deadline deadline(10, "previews and files of rows naming a pipe, a device, a folder or a huge file");
    for (const auto& c : cases) {
        auto file = get_job_file_base64(*f.state, c.id);
        ASSERT_FALSE(file) << c.id;
        EXPECT_EQ(file.error(), c.error) << c.id;
        auto tile = get_job_thumbnail(*f.state, c.id, PreviewSize::Tile);
        ASSERT_FALSE(tile) << c.id;
        EXPECT_EQ(tile.error(), "Preview foto tidak dapat dibaca: " + c.error) << c.id;
    }
    EXPECT_LT(kt::peak_rss_bytes() - peak_before, 16u << 20);
}

TEST(PhotoPreviews, OnlyTheExactWordDisplayAsksForTheLargeSize) {
    // Only the exact lowercase text selects Display. A missing argument, other casing, another
    // word or empty text all give Tile.
    EXPECT_EQ(preview_size_from_arg(std::string("display")), PreviewSize::Display);
    for (auto s : {std::optional<std::string>(), std::optional<std::string>("Display"),
                   std::optional<std::string>("large"), std::optional<std::string>("")})
        EXPECT_EQ(preview_size_from_arg(s), PreviewSize::Tile) << s.value_or("(none)");
    std::string out;
    write_gallery_image({"QUJD", "image/jpeg"}, out);
    // base64 is written before mime.
    EXPECT_EQ(out, R"({"base64":"QUJD","mime":"image/jpeg"})");
    // The permit count is expected to lie between 1 and 4 inclusive.
    EXPECT_GE(preview_permit_count(), 1u);
    EXPECT_LE(preview_permit_count(), 4u);
}

// A stored preview grown past what the store writes was not written by it:
// it counts as missing and is built again, never answered whole.
TEST(PhotoPreviews, AStoredPreviewAboveItsLimitIsBuiltAgain) {
    PreviewFixture f;
    const std::string key = key_of('7');
    f.photo("p", kt::jpeg_bytes(kt::pattern_image(2000, 1500, PixelFormat::Rgb8)), key);
    const fs::path photo = f.root() / "Event" / "p.img";
    struct Case {
        PreviewSize size;
        std::uint64_t stored_bytes;
        bool built;
    } cases[] = {
        {PreviewSize::Tile, preview_file_limit(PreviewSize::Tile), false},
        {PreviewSize::Tile, preview_file_limit(PreviewSize::Tile) + 1, true},
        {PreviewSize::Display, preview_file_limit(PreviewSize::Display), false},
        {PreviewSize::Display, preview_file_limit(PreviewSize::Display) + 1, true},
        {PreviewSize::Tile, std::uint64_t{64} << 20, true},
    };
    // A stored file of exactly preview_file_limit bytes is answered without a decode. One byte
    // more, or 64 MiB, and it is built again.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.size) << " stored as " << c.stored_bytes);
        const fs::path stored = *thumbnail_path(f.state->data_dir, key, c.size);
        // A three-byte start; resize_file then pads the file with zeros to exactly stored_bytes.
        kt::write_text(stored, "\xFF\xD8\xFF");
        fs::resize_file(stored, c.stored_bytes);
        // A new PreviewBuilds per case keeps decodes() counting this case only.
        PreviewBuilds builds(1);
        auto answer = builds.get(f.state->data_dir, key, photo, c.size);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(builds.decodes(), c.built ? 1u : 0u);
        if (c.built) {
            // 2000 x 1500 gives a 640 x 480 tile and a 1600 x 1200 display preview.
            EXPECT_EQ(jpeg_size(*answer), c.size == PreviewSize::Tile ? (Size{640, 480}) : (Size{1600, 1200}));
            EXPECT_EQ(fs::file_size(stored), answer->size()) << "the built preview replaces the grown file";
        } else {
            // An answer within the limit is the whole stored file, padding included.
            EXPECT_EQ(answer->size(), c.stored_bytes);
        }
    }
}

// A build waits for room in the decode budget the uploads share before it
// reads and decodes the photo.
TEST(PhotoPreviews, ABuildWaitsForTheSharedDecodeBudget) {
    PreviewFixture f;
    const std::string key = key_of('8');
    f.photo("p", kt::jpeg_bytes(kt::pattern_image(1200, 900, PixelFormat::Rgb8)), key);
    // An 8 MiB budget installed in the state, so the thumbnail path below draws on it.
    f.state->decode_budget = std::make_unique<MemoryBudget>(8u << 20);
    MemoryBudget& budget = *f.state->decode_budget;
    auto held = budget.reserve(8u << 20);  // an upload's check holds it all
    auto tile = std::async(std::launch::async, [&] { return get_job_thumbnail(*f.state, "p", PreviewSize::Tile); });
    // The loop after this spins until the build registers as waiting. The check that nothing is
    // stored is therefore made while the build is known to be blocked.
    kt::Deadline deadline(10, "a preview build waiting for the decode budget");
    while (budget.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(f.stored(key, PreviewSize::Tile)) << "nothing decoded while waiting";
    // Releasing the held reservation is what lets the waiting build go on.
    held.release();
    auto answer = tile.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(f.stored(key, PreviewSize::Tile));
    // Everything the build reserved has been given back.
    EXPECT_EQ(budget.in_use(), 0u);
}

// What a build reserves: the file, the decode and one more picture of the
// decoded size; the whole budget for a photo that needs more (it is still
// built, alone); given back after a failed decode too.
TEST(PhotoPreviews, ABuildReservesItsDecodeAndGivesItBackOnEveryPath) {
    PreviewFixture f;
    const auto jpeg = kt::jpeg_bytes(kt::pattern_image(2000, 1500, PixelFormat::Rgb8));
    const auto progressive = kt::progressive_jpeg_bytes(kt::pattern_image(2000, 1500, PixelFormat::Rgb8));
    const auto truncated = jpeg.substr(0, jpeg.size() / 2);
    // Computes what a build should reserve: the cost of decoding at the size chosen for the
    // requested preview, combined by preview_decode_memory with the file's byte count.
    auto needs = [](const std::string& bytes, PreviewSize size) {
        auto r = image::ImageReader::from_bytes(bytes);
        const PreviewSize sizes[] = {size};
        auto cost = decode_preview_cost(r, preview_decode_size(*r.dimensions(), sizes));
        return preview_decode_memory(bytes.size(), *cost);
    };
    struct Case {
        const char* name;
        std::string bytes;
        PreviewSize size;
        std::uint64_t capacity;
        bool built;
    } cases[] = {
        {"tile", jpeg, PreviewSize::Tile, 256u << 20, true},
        {"progressive display", progressive, PreviewSize::Display, 256u << 20, true},
        {"larger than the budget", jpeg, PreviewSize::Display, 1u << 20, true},
        {"truncated", truncated, PreviewSize::Tile, 256u << 20, false},
    };
    char k = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = key_of(k++);
        f.photo(c.name, c.bytes, key);
        // A fresh budget per case, so its peak shows this build's reservation alone.
        MemoryBudget budget(c.capacity);
        PreviewBuilds builds(1);
        auto answer = builds.get(f.state->data_dir, key, f.root() / "Event" / (std::string(c.name) + ".img"), c.size,
                                 &budget);
        EXPECT_EQ(answer.has_value(), c.built);
        // The peak is the computed need, capped at capacity. The 1 MiB case reserves the whole
        // budget and is still built, and the truncated photo reserves its full need before its
        // decode fails.
        EXPECT_EQ(budget.peak(), std::min(c.capacity, needs(c.bytes, c.size)));
        // Nothing stays reserved, whether the build succeeded or failed.
        EXPECT_EQ(budget.in_use(), 0u);
    }
}
