// A real photo printer's queue: a Gutenprint PPD on the private scheduler,
// which runs the system's own filters (cups-filters, Gutenprint), so a sheet
// goes the whole road a booth's sheet goes: pdftopdf, the rasteriser and the
// printer driver, onto a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "image/image.h"
#include "pdf_reader.h"
#include "print/cups_backend.h"
#include "print/render.h"
#include "support/cupsd.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::shared_cupsd;
using kestrova::testing::TempDir;

namespace {

// The product's renderer, keeping the last document it drew.
class KeepingRenderer : public SheetRenderer {
public:
    // Delegates to the inner PdfSheetRenderer and returns its result unchanged. Only a successful
    // render replaces the kept document, under the mutex, so a failed render leaves the previous
    // document in place.
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding& b, const Job& j) override {
        auto s = inner_.render_job(b, j);
        if (s) {
            std::lock_guard g(m_);
            last_ = s->document;
        }
        return s;
    }
    // Calibration sheets pass straight through and are not kept, so last() only ever reflects job
    // renders.
    std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding& b) override {
        return inner_.render_calibration(b);
    }
    // Returns a copy taken under the lock, so the test can read it while another thread renders.
    // It is empty until a job has rendered successfully.
    std::string last() {
        std::lock_guard g(m_);
        return last_;
    }

private:
    PdfSheetRenderer inner_;
    std::mutex m_;
    std::string last_;
};

// Stands in for the print dialog. Every run answers with the one choice given at construction and
// never cancels, and there is no default printer to offer.
class OneAnswerPanel : public PrintPanel {
public:
    explicit OneAnswerPanel(PanelChoice c) : choice_(std::move(c)) {}
    std::optional<std::string> default_printer() override { return std::nullopt; }
    std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>&,
                                                               const std::optional<std::string>&) override {
        return std::optional<PanelChoice>(choice_);
    }

private:
    PanelChoice choice_;
};

}  // namespace

// The SELPHY's "Postcard" paper is 299.52 x 449.28 pt in its PPD; GTK's print
// dialog hands it back as its own hagaki size (283.465 x 419.528 pt) under the
// same PPD name. The sheet must still be drawn at the PPD's size.
TEST(RealDriver, GutenprintQueuePrintsTheSheetAtThePpdPaperSize) {
    // The shared scheduler serves every test, so the queue takes a unique name. Its device is a
    // file under the scheduler's output path, so the driver's final output can be measured on
    // disk.
    auto& cups = shared_cupsd();
    const std::string q = cups.unique_name("Selphy");
    auto made = cups.tool("/usr/sbin/lpadmin",
                          {"-p", q, "-E", "-v", "file://" + cups.output_path(q).string(), "-D", "Booth Selphy", "-m",
                           "gutenprint.5.3://canon-cp1300/expert", "-o", "PageSize=Postcard", "-o",
                           "StpBorderless=True"});
    // This test needs the system's Gutenprint driver to be installed; the message says where to
    // get it when lpadmin fails.
    ASSERT_TRUE(made.has_value()) << made.error()
                                  << "\n(the Gutenprint driver comes with printer-driver-gutenprint: run scripts/setup)";

    PanelChoice choice;
    PrintSettings& s = choice.settings;
    s.queue = q;
    s.printer_name = "Booth Selphy";
    s.paper_name = "Postcard";
    s.paper_label = "hagaki (postcard)";
    // The dialog's hagaki size is deliberately smaller than the PPD's Postcard size. The
    // assertions below expect the backend to match by the paper name and use the PPD's 299.52 x
    // 449.28 pt.
    s.paper_w_pt = 283.465;
    s.paper_h_pt = 419.528;
    s.imageable_w_pt = s.paper_w_pt;
    s.imageable_h_pt = s.paper_h_pt;
    choice.printer_id = q;

    CupsBackend backend;
    auto renderer = std::make_shared<KeepingRenderer>();
    backend.set_sheet_renderer(renderer);
    backend.set_print_panel(std::make_shared<OneAnswerPanel>(choice));
    auto bound = backend.choose_printer(Role::Main, std::nullopt);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    ASSERT_TRUE(bound->has_value());
    const RoleBinding& b = **bound;
    EXPECT_EQ(b.health, RoleHealth::ok());
    // 299.52 pt / 72 × 25.4 = 105.664 mm, and 449.28 pt gives 158.496 mm. This is the PPD's size,
    // not the dialog's 100 x 148 mm.
    EXPECT_NEAR(b.geometry.sheet_w_mm, 299.52 / 72 * 25.4, 0.01);
    EXPECT_NEAR(b.geometry.sheet_h_mm, 449.28 / 72 * 25.4, 0.01);
    // The queue was made with StpBorderless=True, so the printable area must equal the whole
    // sheet.
    EXPECT_NEAR(b.geometry.printable_w_mm, b.geometry.sheet_w_mm, 0.01);
    EXPECT_NEAR(b.geometry.printable_h_mm, b.geometry.sheet_h_mm, 0.01);
    EXPECT_TRUE(b.geometry.borderless);

    TempDir dir;
    image::Image photo;
    photo.width = 400;
    photo.height = 600;
    // 400 × 600 pixels at 3 bytes each. Only the first channel of each pixel is set, to 200, so a
    // flat colour is encoded.
    photo.pixels.assign(static_cast<std::size_t>(photo.width) * photo.height * 3, 0);
    for (std::size_t i = 0; i < photo.pixels.size(); i += 3) photo.pixels[i] = 200;
    auto jpeg = image::encode_jpeg(photo, 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const auto photo_path = dir.path() / "photo.jpg";
    std::ofstream(photo_path, std::ios::binary) << *jpeg;

    Job job;
    job.id = "0b7d4c1e-5f6a-4b8c-9d0e-1f2a3b4c5d6e";
    job.copies = 1;
    job.source_w = 400;
    job.source_h = 600;
    job.file_path = photo_path.string();
    // Removes any output this queue left earlier before the job is sent, so the size check below
    // concerns this job.
    std::filesystem::remove(cups.output_path(q));
    auto printed = backend.print_job(b, job);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    ASSERT_TRUE(printed->print_report.has_value());
    EXPECT_NEAR(printed->print_report->page_w_pt, 299.52, 0.01);
    EXPECT_NEAR(printed->print_report->page_h_pt, 449.28, 0.01);
    EXPECT_EQ(printed->print_report->ppd_paper, "Postcard");
    // Reads the kept PDF back, so the page itself is checked at the PPD size and not only the
    // report.
    auto sheet = kestrova::testing::read_pdf_sheet(renderer->last());
    ASSERT_TRUE(sheet.has_value());
    EXPECT_NEAR(sheet->page_w_pt, 299.52, 0.01);
    EXPECT_NEAR(sheet->page_h_pt, 449.28, 0.01);

    // Through pdftopdf, the rasteriser and the driver, to its end.
    SpoolerStatus status;
    // Polls up to 600 times at 50 ms, about 30 seconds, and stops once the job is no longer
    // pending. `.value()` throws if the status cannot be read.
    for (int i = 0; i < 600; ++i) {
        status = backend.spooler_job_status(q, printed->spooler_ticket).value();
        if (status.kind != SpoolerStatus::Kind::Pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status.kind, SpoolerStatus::Kind::Completed) << cups.error_log();
    std::error_code ec;
    // The scheduler's error log is printed on failure, to show what a filter or the driver said.
    EXPECT_GT(std::filesystem::file_size(cups.output_path(q), ec), 100000u) << cups.error_log();
}
