#pragma once
// A streaming reader of `multipart/form-data` bodies.
//
// The body is fed in pieces of any size, exactly as they come off the socket;
// a boundary split across two pieces is found all the same. Part contents are
// handed on as they arrive (never held whole) as views of the very bytes the
// caller fed, not copies, so a large photo passes through with only a few
// bytes kept back: the tail that could still be the start of the next
// boundary. Header blocks are bounded in size.
//
// Nothing here touches the network or files: the upload handler drives it,
// and the fuzz target feeds it arbitrary bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::multipart {

// The boundary named by a Content-Type value: visible ASCII only, media type
// `multipart/form-data` (case ignored) with a non-empty `boundary` parameter
// (a token or a quoted string) of at most 200 bytes. None otherwise.
std::optional<std::string> form_data_boundary(std::string_view content_type);

// What the header block of one part says.
struct PartHeaders {
    std::string name;                     // `name` of Content-Disposition; empty when none
    std::optional<std::string> filename;  // `filename`, when given
    std::string content_type;             // the Content-Type value as sent; empty when none
    // The `charset` parameter of the Content-Type, lower-cased; empty when none.
    std::string charset() const;
};

// Receives the parts in body order. Each method answers whether reading
// should go on; false stops the parser where it stands.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool on_part_begin(const PartHeaders& headers) = 0;
    virtual bool on_part_data(std::string_view bytes) = 0;  // never empty
    virtual bool on_part_end() = 0;
};

class Parser {
public:
    enum class Status {
        more,     // every byte given was used; more of the body is expected
        done,     // the closing boundary has been read (later bytes are ignored)
        stopped,  // the sink asked to stop
        failed,   // the body is not well-formed; see error()
    };

    // Limits of one part's header block.
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr std::size_t kMaxHeaders = 32;

    explicit Parser(std::string boundary);

    // Reads the next piece of the body. After done, stopped or failed the
    // parser stays in that state and ignores further input.
    Status feed(std::string_view bytes, Sink& sink);
    // The body has ended: done when the closing boundary was read, else failed.
    Status finish();

    Status status() const { return status_; }
    const std::string& error() const { return error_; }
    // Whether the parser stands inside a part's content (between its header
    // block and the boundary after it).
    bool in_part() const { return state_ == State::body; }

private:
    enum class State { preamble, after_boundary, headers, body, epilogue };

    Status fail(std::string why);
    Status stop();
    Status read_framing(Sink& sink);
    bool parse_headers(std::string_view block, PartHeaders& out);

    std::string delimiter_;  // CR LF "--" boundary
    // Bytes not yet used, from pos_: a boundary line or header block being
    // read, or the last bytes of a part that could begin a delimiter.
    std::string buf_;
    std::size_t pos_ = 0;
    State state_ = State::preamble;
    Status status_ = Status::more;
    std::string error_;
};

}  // namespace kestrova::multipart
