#pragma once
// Decoding the arguments of one console command call: one JSON object whose
// keys are the arguments' names. Each decoder gives the value or the text
// the page receives:
//   missing key:   "command {name} missing required key {key}"
//   wrong value:   "invalid args `{key}` for command `{name}`: {what was wrong}"
//   bytes payload: "command {name} expected a value for key {key} but the IPC call used a bytes payload"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "proto/role.h"
#include "shell/shell.h"

namespace kestrova {

class CommandArgs {
public:
    CommandArgs(std::string_view command, const CommandCall& call);

    template <class T>
    using Decoded = std::expected<T, std::string>;

    Decoded<std::string> text(std::string_view key) const;
    Decoded<std::optional<std::string>> text_or_null(std::string_view key) const;
    Decoded<bool> flag(std::string_view key) const;
    Decoded<std::optional<bool>> flag_or_null(std::string_view key) const;
    Decoded<std::uint32_t> count(std::string_view key) const;
    Decoded<std::optional<std::uint64_t>> index_or_null(std::string_view key) const;
    Decoded<Role> role(std::string_view key) const;
    // One of a fixed set of texts, as its index among `names`.
    Decoded<std::size_t> variant(std::string_view key, std::span<const std::string_view> names) const;
    // The raw value of a record argument (e.g. a live-screen configuration), for the body's own reader.
    Decoded<const json::Value*> value(std::string_view key) const;

    // The invalid-args text for a key, with the reader's description.
    std::string invalid(std::string_view key, std::string_view what) const;

private:
    // The member, none when missing, or the error text (bytes payload, unreadable arguments).
    Decoded<const json::Value*> lookup(std::string_view key) const;
    std::string missing(std::string_view key) const;

    std::string command_;
    bool bytes_payload_;
    std::optional<json::Value> root_;
    std::string parse_error_;
};

}  // namespace kestrova
