#pragma once
// The answers of command bodies. A body decodes its arguments, calls the one
// function that does the work and hands both outcomes to `reply`, which
// answers the first failure text it meets or the value written:
//
//   return reply(decode(c.args.text("jobId"), c.args.count("copies")),
//                [&](const std::string& id, std::uint32_t copies) { ... });
//   return reply(list_gallery_events_blocking(*c.state), write_gallery_events_json);

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shell/shell.h"

namespace kestrova {

// Several decoded arguments as one: their values, or the first failure in the order given.
template <class... T>
std::expected<std::tuple<T...>, std::string> decode(std::expected<T, std::string>... args) {
    const std::string* failure = nullptr;
    // A fold over `,` runs left to right: the first failure is the one kept.
    ((!failure && !args ? void(failure = &args.error()) : void()), ...);
    if (failure) return std::unexpected(*failure);
    return std::tuple<T...>(std::move(*args)...);
}

namespace detail {
template <class T>
inline constexpr bool is_tuple = false;
template <class... T>
inline constexpr bool is_tuple<std::tuple<T...>> = true;

// `write` called with the value; a tuple of decoded arguments goes in as separate values.
template <class T, class Write, class... Out>
decltype(auto) call_with(Write& write, const T& value, Out&... out) {
    if constexpr (is_tuple<T>)
        return std::apply([&](const auto&... v) -> decltype(auto) { return std::invoke(write, v..., out...); }, value);
    else
        return std::invoke(write, value, out...);
}

template <class T, class Write>
constexpr bool writes_into_text() {
    if constexpr (is_tuple<T>)
        return []<class... V>(std::type_identity<std::tuple<V...>>) {
            return std::is_invocable_r_v<void, Write&, const V&..., std::string&>;
        }(std::type_identity<T>{});
    else
        return std::is_invocable_r_v<void, Write&, const T&, std::string&>;
}
}  // namespace detail

// The failure's text, or what `write` makes of the value: a whole answer
// (CommandReply), the JSON text of the value, or (writing into the text it
// is given) nothing.
template <class T, class Write>
CommandReply reply(const std::expected<T, std::string>& outcome, Write&& write) {
    if (!outcome) return CommandReply::failure(outcome.error());
    if constexpr (detail::writes_into_text<T, Write>()) {
        std::string out;
        detail::call_with(write, *outcome, out);
        return CommandReply::value(std::move(out));
    } else if constexpr (std::is_same_v<std::decay_t<decltype(detail::call_with(write, *outcome))>, CommandReply>) {
        return detail::call_with(write, *outcome);
    } else {
        return CommandReply::value(std::string(detail::call_with(write, *outcome)));
    }
}

// The failure's text, or `null` once the work is done.
inline CommandReply reply(const std::expected<void, std::string>& done) {
    return done ? CommandReply::value("null") : CommandReply::failure(done.error());
}

// The failure's text, or what `then` answers once the work is done.
template <class Then>
CommandReply reply(const std::expected<void, std::string>& done, Then&& then) {
    if (!done) return CommandReply::failure(done.error());
    return std::forward<Then>(then)();
}

// A text answered as one JSON string.
std::string json_text(std::string_view text);

}  // namespace kestrova
