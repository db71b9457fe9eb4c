#include "http/multipart.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace kestrova::multipart {

namespace {

constexpr std::size_t kMaxBoundary = 200;
constexpr std::size_t kMaxPadding = 256;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Param {
    std::string name;  // lower-cased
    std::string value;
};

// Splits "type; a=b; c=\"d;e\"" into its leading value and its parameters.
// Quoted values may escape any character with a backslash. A parameter
// without "=" is kept with an empty value.
std::string_view split_params(std::string_view text, std::vector<Param>& params) {
    std::size_t semi = text.find(';');
    std::string_view head = trim(text.substr(0, semi));
    std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
        std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
        Param p;
        for (char c : trim(text.substr(name_start, i - name_start))) p.name.push_back(lower(c));
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    p.value.push_back(text[i++]);
                }
                if (i < text.size()) ++i;  // closing quote
                while (i < text.size() && text[i] != ';') ++i;
            } else {
                std::size_t v = i;
                while (i < text.size() && text[i] != ';') ++i;
                p.value = std::string(trim(text.substr(v, i - v)));
            }
        }
        if (!p.name.empty()) params.push_back(std::move(p));
    }
    return head;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    for (char ch : content_type) {
        auto c = static_cast<unsigned char>(ch);
        if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return std::nullopt;
    }
    std::vector<Param> params;
    if (!iequals(split_params(content_type, params), "multipart/form-data")) return std::nullopt;
    for (auto& p : params) {
        if (p.name != "boundary") continue;
        if (p.value.empty() || p.value.size() > kMaxBoundary) return std::nullopt;
        return std::move(p.value);
    }
    return std::nullopt;
}

std::string PartHeaders::charset() const {
    std::vector<Param> params;
    split_params(content_type, params);
    for (const auto& p : params) {
        if (p.name != "charset") continue;
        std::string out;
        for (char c : trim(p.value)) out.push_back(lower(c));
        return out;
    }
    return {};
}

namespace {

// Where the delimiter begins in `text`, or npos. glibc's memmem skips ahead by
// pairs of bytes, where a find of the first byte stops at every CR of a photo.
std::size_t find_delimiter(std::string_view text, std::string_view delimiter) {
    const void* at = ::memmem(text.data(), text.size(), delimiter.data(), delimiter.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

}  // namespace

Parser::Parser(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first boundary may open the body without a line break before it:
    // reading as if the body began with one finds both forms the same way.
    buf_ = "\r\n";
}

Parser::Status Parser::fail(std::string why) {
    status_ = Status::failed;
    error_ = std::move(why);
    buf_.clear();
    pos_ = 0;
    return status_;
}

bool Parser::parse_headers(std::string_view block, PartHeaders& out) {
    std::size_t count = 0;
    bool have_disposition = false, have_type = false;
    std::string* last = nullptr;  // the value a folded line continues
    std::string disposition;
    while (!block.empty()) {
        std::size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!last) {
                fail("a part's header block begins with a continuation line");
                return false;
            }
            last->push_back(' ');
            last->append(trim(line));
            continue;
        }
        if (++count > kMaxHeaders) {
            fail("too many headers in one part");
            return false;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            fail("a part's header line has no name");
            return false;
        }
        std::string_view name = line.substr(0, colon);
        for (char c : name) {
            auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F) {
                fail("a part's header name is not a token");
                return false;
            }
        }
        std::string_view value = trim(line.substr(colon + 1));
        last = nullptr;
        if (iequals(name, "Content-Disposition") && !have_disposition) {
            have_disposition = true;
            disposition.assign(value);
            last = &disposition;
        } else if (iequals(name, "Content-Type") && !have_type) {
            have_type = true;
            out.content_type.assign(value);
            last = &out.content_type;
        }
    }
    std::vector<Param> params;
    split_params(disposition, params);
    bool have_name = false;
    for (auto& p : params) {
        if (p.name == "name" && !have_name) {
            have_name = true;
            out.name = std::move(p.value);
        } else if (p.name == "filename" && !out.filename) {
            out.filename = std::move(p.value);
        }
    }
    return true;
}

// Reads boundary lines and header blocks from `buf_` until a part's content
// begins, the body is done, or more bytes are needed.
Parser::Status Parser::read_framing(Sink& sink) {
    const std::size_t keep = delimiter_.size() - 1;  // a boundary may begin in the last bytes
    for (;;) {
        std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
        switch (state_) {
            case State::preamble: {
                std::size_t at = find_delimiter(rest, delimiter_);
                if (at == std::string_view::npos) {
                    if (rest.size() > keep) pos_ += rest.size() - keep;
                    return status_;
                }
                pos_ += at + delimiter_.size();
                state_ = State::after_boundary;
                continue;
            }
            case State::after_boundary: {
                if (rest.size() < 2) return status_;
                if (rest[0] == '-' && rest[1] == '-') {
                    state_ = State::epilogue;
                    status_ = Status::done;
                    buf_.clear();
                    pos_ = 0;
                    return status_;
                }
                std::size_t i = 0;
                while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
                if (i > kMaxPadding) return fail("too much padding after a boundary");
                if (rest.size() - i < 2) return status_;
                if (rest[i] != '\r' || rest[i + 1] != '\n') return fail("a boundary is not followed by a line break");
                pos_ += i + 2;
                state_ = State::headers;
                continue;
            }
            case State::headers: {
                std::size_t end, skip;
                if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
                    end = 0, skip = 2;  // a part without headers
                } else {
                    std::size_t f = rest.find("\r\n\r\n");
                    if (f == std::string_view::npos) {
                        if (rest.size() > kMaxHeaderBytes + 3) return fail("a part's header block is too large");
                        return status_;
                    }
                    end = f, skip = f + 4;
                }
                if (end > kMaxHeaderBytes) return fail("a part's header block is too large");
                PartHeaders headers;
                if (!parse_headers(rest.substr(0, end), headers)) return status_;
                pos_ += skip;
                state_ = State::body;
                if (!sink.on_part_begin(headers)) return stop();
                return status_;
            }
            case State::body:
            case State::epilogue:
                return status_;
        }
    }
}

Parser::Status Parser::stop() {
    status_ = Status::stopped;
    buf_.clear();
    pos_ = 0;
    return status_;
}

// Bytes not yet used stay in `buf_` only while the parser stands outside a
// part's content (a boundary line or a header block being read) or as the
// short tail of a part that could still begin the next delimiter. A part's
// content is handed on straight from the bytes the caller gave.
Parser::Status Parser::feed(std::string_view input, Sink& sink) {
    const std::size_t keep = delimiter_.size() - 1;  // a delimiter may begin in the last bytes
    while (status_ == Status::more) {
        if (state_ != State::body) {
            if (input.empty()) break;
            const std::string_view given = input;
            buf_.append(given);
            input = {};
            if (read_framing(sink) != Status::more) return status_;
            if (state_ != State::body) break;
            // A part's content begins: what is left of the bytes just given is
            // read in place, unless it began before them.
            const std::size_t left = buf_.size() - pos_;
            if (left <= given.size()) {
                input = given.substr(given.size() - left);
                buf_.clear();
                pos_ = 0;
            }
            continue;
        }
        if (pos_ < buf_.size()) {
            // Kept bytes of this part: join just enough of the input to see
            // whether a delimiter begins among them.
            const std::size_t kept = buf_.size() - pos_;
            if (input.empty() && kept <= keep) break;
            const std::size_t joined = std::min(input.size(), keep);
            buf_.append(input.substr(0, joined));
            const std::string_view seam(buf_.data() + pos_, buf_.size() - pos_);
            const std::size_t at = find_delimiter(seam, delimiter_);
            if (at != std::string_view::npos && at < kept) {
                if (at > 0 && !sink.on_part_data(seam.substr(0, at))) return stop();
                input.remove_prefix(at + delimiter_.size() - kept);
                buf_.clear();
                pos_ = 0;
                state_ = State::after_boundary;
                if (!sink.on_part_end()) return stop();
                continue;
            }
            if (at == std::string_view::npos && joined == input.size()) {
                // The input ends inside the seam: keep its last bytes again.
                input = {};
                if (seam.size() > keep) {
                    const std::size_t n = seam.size() - keep;
                    if (!sink.on_part_data(seam.substr(0, n))) return stop();
                    pos_ += n;
                }
                break;
            }
            // No delimiter begins among the kept bytes: they are content.
            if (!sink.on_part_data(seam.substr(0, kept))) return stop();
            buf_.clear();
            pos_ = 0;
            continue;
        }
        if (input.empty()) break;
        const std::size_t at = find_delimiter(input, delimiter_);
        if (at != std::string_view::npos) {
            if (at > 0 && !sink.on_part_data(input.substr(0, at))) return stop();
            input.remove_prefix(at + delimiter_.size());
            state_ = State::after_boundary;
            if (!sink.on_part_end()) return stop();
            continue;
        }
        if (input.size() > keep) {
            const std::size_t n = input.size() - keep;
            if (!sink.on_part_data(input.substr(0, n))) return stop();
            input.remove_prefix(n);
        }
        buf_.assign(input);
        pos_ = 0;
        input = {};
        break;
    }
    if (status_ == Status::more && pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    return status_;
}

Parser::Status Parser::finish() {
    if (status_ != Status::more) return status_;
    return fail(state_ == State::body ? "the body ended inside a part" : "the body ended before the closing boundary");
}

}  // namespace kestrova::multipart
