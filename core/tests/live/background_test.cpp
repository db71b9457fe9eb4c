// The background picture: what is accepted and refused, the exact stored
// sizes, the file's place and name, and the look's revision that follows it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "image/test_images.h"
#include "live/background.h"
#include "live/live_status.h"
#include "live/live_store.h"
#include "live_fixture.h"
#include "support/bounds.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

// Adds helpers that place input files under tmp_/picked, standing in for files a user picks.
class LiveBackground : public LiveFixture {
protected:
    // Returns the written path, which the tests hand to make_background_jpeg or
    // set_live_background as the picked file.
    fs::path picked(const std::string& name, const std::string& bytes) {
        auto p = tmp_ / "picked" / name;
        write_text(p, bytes);
        return p;
    }
    // A file of `size` bytes that starts with `head`, the rest a hole on disk.
    fs::path picked_sparse(const std::string& name, const std::string& head, std::uint64_t size) {
        auto p = picked(name, head);
        // Growing a file with resize_file pads it with zero bytes, so the file reports `size`
        // while only `head` holds real data; a size below the head's length would cut the head
        // instead.
        fs::resize_file(p, size);
        return p;
    }
};

// Decodes a produced picture back to pixels, first checking that the output is a JPEG whatever the
// source format was. The nested check passes only when the guess succeeded, found a format, and
// that format is Jpeg.
image::Image decoded(const std::string& jpeg) {
    auto r = image::ImageReader::from_bytes(jpeg);
    auto f = r.guess_format();
    EXPECT_TRUE(f && *f && **f == image::Format::Jpeg);
    auto img = r.decode();
    EXPECT_TRUE(img) << img.error();
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in void functions; on
    // failure an empty Image is returned, so the caller's size check fails instead of reading a
    // missing value.
    return img ? std::move(*img) : image::Image{};
}

}  // namespace

// The cases trace the size rule: the longer side is brought down to 2560 with the ratio kept, so
// 4000x3000 gives 2560x1920 (factor 1.5625). A 1000x2561 picture gives 1000x2560 because
// 1000*2560/2561 is 999.6, rounded to 1000. A 3000x1 strip keeps a height of 1, and 2560x1440 is
// not scaled. Gray, RGBA and gray-alpha sources all come out as Rgb8.
TEST_F(LiveBackground, PicturesAreStoredAsRgbJpegsAtTheirExactSizes) {
    using image::PixelFormat;
    struct Case {
        std::string name;
        std::string bytes;
        image::Size want;
    } cases[] = {
        {"a.jpg", jpeg_bytes(pattern_image(4000, 3000, PixelFormat::Rgb8)), {2560, 1920}},
        {"b.png", png_bytes(pattern_image(2560, 1440, PixelFormat::Rgb8)), {2560, 1440}},
        {"c.webp", webp_bytes(pattern_image(3000, 1, PixelFormat::Rgb8)), {2560, 1}},
        {"d.png", png_bytes(pattern_image(1000, 2561, PixelFormat::Gray8)), {1000, 2560}},
        {"e.webp", webp_bytes(pattern_image(640, 480, PixelFormat::Rgba8)), {640, 480}},
        // A PNG with a ".jpg" name is read as the PNG it is.
        {"f.jpg", png_bytes(pattern_image(300, 200, PixelFormat::GrayAlpha8)), {300, 200}},
    };
    // Each file goes through the whole path from disk to JPEG, then is decoded again so that both
    // size and pixel format are checked on real output.
    for (const auto& c : cases) {
        auto jpeg = make_background_jpeg(picked(c.name, c.bytes));
        ASSERT_TRUE(jpeg) << c.name << ": " << jpeg.error();
        auto img = decoded(*jpeg);
        EXPECT_EQ(img.size(), c.want) << c.name;
        EXPECT_EQ(img.format, PixelFormat::Rgb8) << c.name;
    }
}

// The top half of the rows is fully transparent and the bottom half is half transparent, all with
// the same color. Blending over any backdrop would shift the color, so it surviving in both halves
// shows that alpha is dropped.
TEST_F(LiveBackground, TransparencyIsDroppedNeverBlended) {
    auto img = image::Image::blank(64, 48, image::PixelFormat::Rgba8);
    // Rgba8 has 4 bytes per pixel, so the index moves one pixel per step.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = 200;
        img.pixels[i + 1] = 40;
        img.pixels[i + 2] = 90;
        img.pixels[i + 3] = i < img.pixels.size() / 2 ? 0 : 128;  // fully and half transparent
    }
    auto jpeg = make_background_jpeg(picked("alpha.png", png_bytes(img)));
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto out = decoded(*jpeg);
    for (std::uint32_t y : {0u, 47u}) {
        // Rgb8 rows have 3 bytes per pixel, so this points at column 32. The rows are 0 and 47,
        // one in each alpha half, and the tolerance of 4 covers JPEG loss.
        const std::uint8_t* p = out.row(y) + 32 * 3;
        EXPECT_NEAR(p[0], 200, 4);
        EXPECT_NEAR(p[1], 40, 4);
        EXPECT_NEAR(p[2], 90, 4);
    }
}

// Each refusal must return its exact text. The named pipe and /dev/zero are not regular files:
// opening a pipe for reading blocks until a writer appears, and /dev/zero never ends, so each call
// runs on its own thread with a time limit.
TEST_F(LiveBackground, RefusalsAnswerTheirTextsAtOnce) {
    const fs::path fifo = tmp_ / "pipe.jpg";
    // mkfifo returns 0 on success and creates a named pipe with a ".jpg" name, so the name cannot
    // make it count as a picture.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A directory with an image name, refused when it is opened.
    fs::create_directories(tmp_ / "folder.png");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {picked("anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;").string(), kBackgroundWrongFormat},
        {picked("pic.bmp", std::string("BM") + std::string(60, '\0')).string(), kBackgroundWrongFormat},
        {picked("note.txt", "just some text").string(), kBackgroundWrongFormat},
        {picked("note.jpg", "just some text, named as a JPEG").string(), kBackgroundWrongFormat},
        {picked("photo.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)).string(), kBackgroundWrongFormat},
        {picked("huge.png", png_claiming(10001, 8000)).string(), kBackgroundTooLarge},
        {(tmp_ / "missing.jpg").string(), "Gambar tidak dapat dibuka: No such file or directory (os error 2)"},
        {(tmp_ / "folder.png").string(), "Gambar tidak dapat dibuka: Is a directory (os error 21)"},
        {fifo.string(), "Gambar tidak dapat dibuka: bukan file biasa"},
        {"/dev/zero", "Gambar tidak dapat dibuka: bukan file biasa"},
        {picked_sparse("huge-file.png", png_claiming(64, 64), kBackgroundMaxFileBytes + 1).string(), kBackgroundFileTooLarge},
    };
    for (const auto& c : cases) {
        // launch::async forces a separate thread, so a hang shows up as a timeout here rather than
        // as a stuck test run.
        auto answer = std::async(std::launch::async, [&] { return make_background_jpeg(c.path); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.path << " hangs";
        auto r = answer.get();
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    // At 256 MiB the file is read: its pixels are then missing.
    auto at_file_limit = make_background_jpeg(picked_sparse("big.png", png_claiming(64, 64), kBackgroundMaxFileBytes).string());
    ASSERT_FALSE(at_file_limit);
    EXPECT_TRUE(at_file_limit.error().starts_with("Gambar rusak: ")) << at_file_limit.error();
    // Exactly 80 megapixels passes the size check (this header's pixels are then missing).
    auto at_limit = make_background_jpeg(picked("limit.png", png_claiming(10000, 8000)));
    // 10000x8000 is exactly 80,000,000 pixels and is not refused for size; in the case list,
    // 10001x8000 (80,008,000) gives kBackgroundTooLarge. Here the refusal comes only from
    // decoding.
    ASSERT_FALSE(at_limit);
    EXPECT_TRUE(at_limit.error().starts_with("Gambar rusak: ")) << at_limit.error();
}

// A picture refused by its first bytes costs no read of the rest of its file.
TEST_F(LiveBackground, TheHeaderIsCheckedBeforeTheRestIsRead) {
    // 200 MiB, below the file-size limit, so only the header checks can refuse these files early.
    const std::uint64_t size = 200ull << 20;
    auto gif = picked_sparse("big.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", size);
    auto wide = picked_sparse("wide.png", png_claiming(10001, 8000), size);
    const std::uint64_t peak_before = peak_rss_bytes();
    auto by_format = make_background_jpeg(gif.string());
    ASSERT_FALSE(by_format);
    EXPECT_EQ(by_format.error(), kBackgroundWrongFormat);
    auto by_size = make_background_jpeg(wide.string());
    ASSERT_FALSE(by_size);
    EXPECT_EQ(by_size.error(), kBackgroundTooLarge);
    // Growth of the peak resident size stays under 32 MiB, far below the 200 MiB either file would
    // take if it were read whole before the refusal.
    EXPECT_LT(peak_rss_bytes() - peak_before, 32u << 20);
}

// The decode of a picked picture waits for room in the decode budget that the
// uploads' checks share, and gives it back when done.
TEST_F(LiveBackground, TheDecodeReservesFromTheSharedBudget) {
    const std::optional<std::string> none;
    auto photo = picked("photo.jpg", jpeg_bytes(pattern_image(400, 300, image::PixelFormat::Rgb8)));
    // A 4 MiB budget (4u << 20 bytes), so the single reservation below fills it completely.
    state_->decode_budget = std::make_unique<MemoryBudget>(4u << 20);
    auto held = state_->decode_budget->reserve(4u << 20);  // an upload's check holds it all
    auto stored = std::async(std::launch::async, [&] { return set_live_background(*state_, none, photo.string()); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 2 ms, for at most 5 seconds, until the store call is seen waiting on the budget;
    // a fixed sleep might check before the thread got that far.
    while (state_->decode_budget->waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(state_->decode_budget->waiting(), 1u);
    // Still pending 100 ms later shows the decode did not go ahead without room.
    EXPECT_EQ(stored.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held.release();
    auto look = stored.get();
    ASSERT_TRUE(look) << look.error();
    EXPECT_GT(look->background_rev, 0u);
    // Back to zero after the store finished, so the decode's reservation was returned.
    EXPECT_EQ(state_->decode_budget->in_use(), 0u);
}

TEST_F(LiveBackground, StoringReplacingAndClearingFollowTheLook) {
    const std::optional<std::string> none;
    // The file name is derived from the event key; these fixed expected names make any change in
    // that derivation fail here.
    const fs::path file = state_->data_dir / "live" / "e3b0c44298fc1c149afbf4c8.jpg";
    EXPECT_EQ(live_background_path(state_->data_dir, none), file);
    EXPECT_EQ(live_background_path(state_->data_dir, std::string("abc")).filename(), "ba7816bf8f01cfea414140de.jpg");

    auto missing = live_background(*state_, none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kBackgroundMissing);

    // Puts the no-event key on screen, so the screen status exists and can follow the new
    // revision.
    ASSERT_TRUE(set_live_status(*state_, none, "Tanpa Event"));
    const auto before = now_ms();
    auto set = set_live_background(*state_, none, picked("p.png", png_bytes(pattern_image(40, 30, image::PixelFormat::Rgb8))));
    ASSERT_TRUE(set) << set.error();
    // The revision is at least the clock reading taken just before the store.
    EXPECT_GE(set->background_rev, before);
    EXPECT_EQ(load_live_config(*state_, none)->background_rev, set->background_rev);
    EXPECT_EQ(live()->config.background_rev, set->background_rev) << "the screen follows at once";
    EXPECT_TRUE(fs::exists(file));
    // For "x.jpg", replace_extension gives "x.jpg.part"; no such file may remain once the store
    // has finished.
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("jpg.part")));
    auto bytes = live_background(*state_, none);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, read_file(file).value());

    // A refused picture leaves the old one and the look as they were.
    auto refused = set_live_background(*state_, none, picked("x.gif", "GIF89a"));
    // A file cut short after its format tag is refused, and the checks below show nothing stored
    // was touched.
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(file).value(), *bytes);
    EXPECT_EQ(load_live_config(*state_, none)->background_rev, set->background_rev);

    auto cleared = clear_live_background(*state_, none);
    ASSERT_TRUE(cleared) << cleared.error();
    // Clearing sets the revision to 0, updates the screen, removes the file, and makes reading
    // report kBackgroundMissing again.
    EXPECT_EQ(cleared->background_rev, 0u);
    EXPECT_EQ(live()->config.background_rev, 0u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(live_background(*state_, none).error(), kBackgroundMissing);

    // Clearing an event that never had a row creates it with the default look.
    auto fresh = clear_live_background(*state_, std::string("new"));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, LiveConfig{});
    EXPECT_EQ(text("SELECT count(*) FROM event_live WHERE event_key=?1", "new"), "1");
}

// Only a file of the size the store writes is answered: one grown past it was
// not written here, and answering it whole would cost its size several times.
TEST_F(LiveBackground, AStoredPictureAboveItsLimitCountsAsNone) {
    const std::optional<std::string> none;
    const fs::path file = live_background_path(state_->data_dir, none);
    // Three sizes: at the limit, which is answered in full, one byte over it, and 128 MiB. The two
    // larger ones are reported as missing, not as an error of their own.
    for (auto [size, answered] : {std::pair{kBackgroundMaxStoredBytes, true}, {kBackgroundMaxStoredBytes + 1, false},
                                  {std::uint64_t{128} << 20, false}}) {
        // Only the size decides here: the file is a short head followed by zero bytes up to
        // `size`.
        write_text(file, "\xFF\xD8\xFF");
        fs::resize_file(file, size);
        auto bytes = live_background(*state_, none);
        if (answered) {
            ASSERT_TRUE(bytes) << size;
            EXPECT_EQ(bytes->size(), size);
        } else {
            ASSERT_FALSE(bytes) << size;
            EXPECT_EQ(bytes.error(), kBackgroundMissing);
        }
    }
}
