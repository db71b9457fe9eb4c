/*
 * Parses a command call's JSON arguments once, at construction, and decodes named members on
 * demand. Every accessor goes through lookup, which reports a bytes payload or the stored parse
 * error before reading any member. Then the required or optional_arg helper turns a missing member
 * or a reader failure into the page's error text. A parse failure stays silent until some key is
 * asked for.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include <array>

namespace kestrova {

CommandArgs::CommandArgs(std::string_view command, const CommandCall& call)
    : command_(command), bytes_payload_(call.bytes_payload) {
    // A bytes payload has no JSON to parse; lookup answers every key with an error instead.
    if (bytes_payload_) return;
    // An empty argument text is read as an empty object, so required keys are then reported
    // missing, not as a parse error.
    auto parsed = json::parse(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (parsed) {
        root_ = std::move(*parsed);
    } else {
        parse_error_ = parsed.error().text();
    }
}

std::string CommandArgs::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view what) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, what);
}

CommandArgs::Decoded<const json::Value*> CommandArgs::lookup(std::string_view key) const {
    if (bytes_payload_)
        return std::unexpected(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    if (!root_) return std::unexpected(invalid(key, parse_error_));
    // A root that is not an object (an array, a number) is treated as having no members, so
    // required keys report missing.
    if (root_->type != json::Value::Type::Object) return static_cast<const json::Value*>(nullptr);
    return root_->find(key);
}

template <class T, class F>
static std::expected<T, std::string> required(const CommandArgs& args, std::string_view key,
                                              std::expected<const json::Value*, std::string> found,
                                              std::string missing_text, F&& read) {
    if (!found) return std::unexpected(found.error());
    // A null pointer means the key is absent; a member present with a null value is not treated as
    // missing here and goes to the reader.
    if (!*found) return std::unexpected(std::move(missing_text));
    auto r = read(**found);
    // The reader's message is wrapped with the key and the command name.
    if (!r) return std::unexpected(args.invalid(key, r.error().message));
    return std::move(*r);
}

template <class T, class F>
static std::expected<std::optional<T>, std::string> optional_arg(const CommandArgs& args, std::string_view key,
                                                                 std::expected<const json::Value*, std::string> found,
                                                                 F&& read) {
    if (!found) return std::unexpected(found.error());
    // An absent key and an explicit null both give an empty optional; any other value must pass
    // the reader.
    if (!*found || (*found)->is_null()) return std::optional<T>();
    auto r = read(**found);
    if (!r) return std::unexpected(args.invalid(key, r.error().message));
    return std::optional<T>(std::move(*r));
}

CommandArgs::Decoded<std::string> CommandArgs::text(std::string_view key) const {
    return required<std::string>(*this, key, lookup(key), missing(key), json::get_string);
}

CommandArgs::Decoded<std::optional<std::string>> CommandArgs::text_or_null(std::string_view key) const {
    return optional_arg<std::string>(*this, key, lookup(key), json::get_string);
}

CommandArgs::Decoded<bool> CommandArgs::flag(std::string_view key) const {
    return required<bool>(*this, key, lookup(key), missing(key), json::get_bool);
}

CommandArgs::Decoded<std::optional<bool>> CommandArgs::flag_or_null(std::string_view key) const {
    return optional_arg<bool>(*this, key, lookup(key), json::get_bool);
}

CommandArgs::Decoded<std::uint32_t> CommandArgs::count(std::string_view key) const {
    return required<std::uint32_t>(*this, key, lookup(key), missing(key), json::get_u32);
}

CommandArgs::Decoded<std::optional<std::uint64_t>> CommandArgs::index_or_null(std::string_view key) const {
    return optional_arg<std::uint64_t>(*this, key, lookup(key), json::get_u64);
}

CommandArgs::Decoded<Role> CommandArgs::role(std::string_view key) const {
    // Index 0 maps to Main and any other index to Second, which is exact only while names has
    // these two entries.
    static constexpr std::array<std::string_view, 2> names{"main", "second"};
    return required<Role>(*this, key, lookup(key), missing(key), [](const json::Value& v) -> json::Result<Role> {
        auto i = json::get_variant(v, names);
        if (!i) return std::unexpected(i.error());
        return *i == 0 ? Role::Main : Role::Second;
    });
}

CommandArgs::Decoded<std::size_t> CommandArgs::variant(std::string_view key,
                                                       std::span<const std::string_view> names) const {
    return required<std::size_t>(*this, key, lookup(key), missing(key),
                                 [&](const json::Value& v) { return json::get_variant(v, names); });
}

CommandArgs::Decoded<const json::Value*> CommandArgs::value(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    // Unlike the optional decoders, a present null member comes back as a pointer to it, so the
    // body's reader decides about null.
    if (!*found) return std::unexpected(missing(key));
    return *found;
}

}  // namespace kestrova
