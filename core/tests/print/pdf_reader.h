#pragma once
// Reads back the one-page sheets the renderer writes: the page size, the
// image's size and colour space, and its pixels, independently of the writer
// (by scanning the text and inflating the stream with zlib), so a test sees
// what a PDF consumer would see.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kestrova::testing {

struct PdfSheet {
    double page_w_pt = 0;
    double page_h_pt = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    std::string filter;
    std::vector<std::uint8_t> pixels;  // inflated, when the filter is FlateDecode
    int pages = 0;

    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * width + x) * components;
    }
};

inline std::optional<PdfSheet> read_pdf_sheet(const std::string& pdf) {
    if (pdf.rfind("%PDF-", 0) != 0) return std::nullopt;
    PdfSheet s;
    std::smatch m;
    if (!std::regex_search(pdf, m, std::regex(R"(/MediaBox \[0 0 ([0-9.]+) ([0-9.]+)\])"))) return std::nullopt;
    s.page_w_pt = std::stod(m[1]);
    s.page_h_pt = std::stod(m[2]);
    const std::regex page(R"(/Type /Page\b[^s])");
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), page); it != std::sregex_iterator(); ++it)
        ++s.pages;
    std::regex image(
        R"(/Subtype /Image /Width (\d+) /Height (\d+) /ColorSpace /(\w+) /BitsPerComponent 8 /Filter /(\w+) /Length (\d+) >>\nstream\n)");
    if (!std::regex_search(pdf, m, image)) return std::nullopt;
    s.width = static_cast<std::uint32_t>(std::stoul(m[1]));
    s.height = static_cast<std::uint32_t>(std::stoul(m[2]));
    s.components = m[3] == "DeviceGray" ? 1 : 3;
    s.filter = m[4];
    const std::size_t start = static_cast<std::size_t>(m.position(0) + m.length(0));
    const std::size_t length = std::stoul(m[5]);
    if (start + length > pdf.size()) return std::nullopt;
    if (s.filter == "FlateDecode") {
        s.pixels.resize(static_cast<std::size_t>(s.width) * s.height * s.components);
        uLongf out = s.pixels.size();
        if (uncompress(s.pixels.data(), &out, reinterpret_cast<const Bytef*>(pdf.data() + start), length) != Z_OK ||
            out != s.pixels.size())
            return std::nullopt;
    }
    return s;
}

}  // namespace kestrova::testing
