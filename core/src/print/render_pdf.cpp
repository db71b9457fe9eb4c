/*
 * Builds the parts of a one-page image PDF: numbers in PDF syntax, zlib compression in a single
 * deflate call, and the document itself. The document is assembled in memory while the byte offset
 * of each object is recorded for the cross-reference table.
 */
#include "print/render_pdf.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <fmt/format.h>

namespace kestrova {

std::string pdf_number(double v) {
    if (!std::isfinite(v)) return "0";
    // Trailing zeros and a bare point are cut: 288.0 gives "288.0000" then "288", and -0.00001
    // gives "-0.0000", then "-0", then "0".
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::expected<std::string, std::string> flate_compress(std::span<const std::uint8_t> bytes, int level) {
    z_stream zs{};
    // deflateInit writes the zlib header and trailer that a FlateDecode stream holds, not raw
    // deflate.
    if (deflateInit(&zs, level) != Z_OK) return std::unexpected(std::string(zs.msg ? zs.msg : "deflateInit failed"));
    std::string out;
    // deflateBound is enough room for a single Z_FINISH call to finish the stream.
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // The message is copied because deflateEnd releases the stream's state.
    std::string err = zs.msg ? zs.msg : "";
    std::size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected(err.empty() ? fmt::format("deflate failed ({})", rc) : err);
    out.resize(produced);
    return out;
}

std::string one_page_image_pdf(const PdfImage& image, double page_w_pt, double page_h_pt) {
    const std::string w = pdf_number(page_w_pt);
    const std::string h = pdf_number(page_h_pt);
    // The cm matrix scales the image's unit square to the page size, so the image covers the whole
    // MediaBox: a 4x6 in page gives "q 288 0 0 432 0 0 cm".
    const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", w, h);

    std::string pdf;
    pdf.reserve(image.data.size() + 1024);
    // The binary comment line tells transfer tools the file is not text.
    pdf += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // Byte offsets of objects 1 to 5, each taken just before that object is appended.
    std::array<std::size_t, 5> offsets{};

    offsets[0] = pdf.size();
    pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    offsets[1] = pdf.size();
    pdf += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
    offsets[2] = pdf.size();
    pdf += fmt::format(
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 4 0 R >> >> "
        "/Contents 5 0 R >>\nendobj\n",
        w, h);
    offsets[3] = pdf.size();
    pdf += fmt::format(
        "4 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /{} /BitsPerComponent 8 "
        "/Filter /{} /Length {} >>\nstream\n",
        image.width, image.height, image.components == 1 ? "DeviceGray" : "DeviceRGB",
        image.filter == PdfImageFilter::Flate ? "FlateDecode" : "DCTDecode", image.data.size());
    pdf += image.data;
    pdf += "\nendstream\nendobj\n";
    offsets[4] = pdf.size();
    // Length is the content's exact byte count, with its trailing newline.
    pdf += fmt::format("5 0 obj\n<< /Length {} >>\nstream\n{}endstream\nendobj\n", content.size(), content);

    const std::size_t xref = pdf.size();
    // Each cross-reference entry is exactly 20 bytes: a 10-digit offset, a 5-digit generation, the
    // n or f flag and a space-newline ending; entry 0 heads the free list.
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    for (auto off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    // startxref gives the byte offset where the "xref" keyword begins.
    pdf += fmt::format("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
    return pdf;
}

}  // namespace kestrova
