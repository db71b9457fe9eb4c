#pragma once
// One field table per record: each member's JSON key, the member it names
// and how its value is written and read. A record's writer and its reader
// walk the same table, so a key is named once and the two cannot drift apart.
//
// A table is built at compile time (a tuple of fields). Writing folds over it
// in table order, which is the order of the keys in the text, with no lookup
// at run time; reading hands `json::read_fields` one entry per field.
//
// The kind of a field says how one value is written and read:
//   Plain        texts, booleans, integers, floats (`null` when not finite),
//                lists of texts
//   Measurement  a float the reader requires to be a number (`Writer::measurement`),
//                or a fixed-size array of them
//   Enum<names>  an enumeration written as its text from `names`
//   Record<w, r> a nested record with its own writer and reader
//   Records<w>   a list of nested records (written only)
// A `std::optional` member with no value is written as `null` (or left out
// with `omitted_when_none()`), and `null` reads back as none. Optional
// members are never required; other members are, unless `defaulted()` lets a
// missing key keep the member's default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace kestrova::fields {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
struct value_of {
    using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
    using type = T;
};

// ---- kinds ------------------------------------------------------------------

struct Plain {
    template <class T>
    static void write(json::Writer& w, const T& v) {
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
            w.value(v);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            w.value(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            w.value(static_cast<std::uint64_t>(v));
        } else {
            static_assert(std::is_same_v<T, std::vector<std::string>>, "no plain form for this type");
            w.begin_array();
            for (const auto& s : v) w.value(s);
            w.end_array();
        }
    }

    template <class T>
    static json::Result<T> read(const json::Value& v) {
        if constexpr (std::is_same_v<T, std::string>) return json::get_string(v);
        else if constexpr (std::is_same_v<T, bool>) return json::get_bool(v);
        else if constexpr (std::is_same_v<T, std::int32_t>) return json::get_i32(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) return json::get_i64(v);
        else if constexpr (std::is_same_v<T, std::uint16_t>) return json::get_u16(v);
        else if constexpr (std::is_same_v<T, std::uint32_t>) return json::get_u32(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return json::get_u64(v);
        else if constexpr (std::is_same_v<T, double>) return json::get_f64(v);
        else {
            static_assert(std::is_same_v<T, std::vector<std::string>>, "no plain form for this type");
            return json::get_string_array(v);
        }
    }
};

struct Measurement {
    static void write(json::Writer& w, double d) { w.measurement(d); }
    template <std::size_t N>
    static void write(json::Writer& w, const std::array<double, N>& a) {
        w.begin_array();
        for (double d : a) w.measurement(d);
        w.end_array();
    }

    template <class T>
    static json::Result<T> read(const json::Value& v) {
        if constexpr (std::is_same_v<T, double>) return json::get_f64(v);
        else return json::get_f64_array<std::tuple_size_v<T>>(v);
    }
};

// `Names` is the enumeration's texts in ordinal order.
template <const auto& Names>
struct Enum {
    template <class E>
    static void write(json::Writer& w, E e) {
        w.value(Names[static_cast<std::size_t>(e)]);
    }

    template <class E>
    static json::Result<E> read(const json::Value& v) {
        auto k = json::get_variant(v, Names);
        if (!k) return std::unexpected(k.error());
        return static_cast<E>(*k);
    }
};

template <auto Write, auto Read = nullptr>
struct Record {
    template <class T>
    static void write(json::Writer& w, const T& v) {
        Write(w, v);
    }

    template <class T>
    static json::Result<T> read(const json::Value& v) {
        return Read(v);
    }
};

template <auto Write>
struct Records {
    template <class T>
    static void write(json::Writer& w, const std::vector<T>& items) {
        w.begin_array();
        for (const auto& item : items) Write(w, item);
        w.end_array();
    }
};

// ---- fields and tables ---------------------------------------------------------

template <class Kind, class Rec, class M>
struct Field {
    std::string_view key;
    M Rec::*member;
    bool required = !is_optional<M>;
    bool omit_when_none = false;

    // A missing key keeps the member's default.
    constexpr Field defaulted() const {
        Field f = *this;
        f.required = false;
        return f;
    }
    // An optional member with no value is left out instead of written as `null`.
    constexpr Field omitted_when_none() const {
        static_assert(is_optional<M>, "only an optional member can be left out");
        Field f = *this;
        f.omit_when_none = true;
        return f;
    }
};

template <class Kind = Plain, class Rec, class M>
constexpr Field<Kind, Rec, M> field(std::string_view key, M Rec::*member) {
    return {key, member};
}

template <class... F>
struct Table {
    std::string_view name;  // how a reader's errors name the record, e.g. "struct Job"
    std::tuple<F...> fields;
};

template <class... F>
constexpr Table<F...> table(std::string_view name, F... fields) {
    return {name, {fields...}};
}

// ---- writing ------------------------------------------------------------------

template <class Rec, class Kind, class M>
void write_field(json::Writer& w, const Rec& r, const Field<Kind, Rec, M>& f) {
    const M& v = r.*(f.member);
    if constexpr (is_optional<M>) {
        if (!v) {
            if (!f.omit_when_none) w.key(f.key).null();
            return;
        }
        w.key(f.key);
        Kind::write(w, *v);
    } else {
        w.key(f.key);
        Kind::write(w, v);
    }
}

// The record's members, in table order, into an open object.
template <class Rec, class... F>
void write_members(json::Writer& w, const Rec& r, const Table<F...>& t) {
    std::apply([&](const auto&... f) { (write_field(w, r, f), ...); }, t.fields);
}

template <class Rec, class... F>
void write_record(json::Writer& w, const Rec& r, const Table<F...>& t) {
    w.begin_object();
    write_members(w, r, t);
    w.end_object();
}

// ---- reading ------------------------------------------------------------------

template <class Rec, class Kind, class M>
json::Field read_entry(Rec& r, const Field<Kind, Rec, M>& f) {
    return {f.key, f.required, [&r, &f](const json::Value& x) -> json::Result<void> {
                M& out = r.*(f.member);
                if constexpr (is_optional<M>) {
                    if (x.is_null()) {
                        out.reset();
                        return {};
                    }
                }
                auto got = Kind::template read<typename value_of<M>::type>(x);
                if (!got) return std::unexpected(got.error());
                out = std::move(*got);
                return {};
            }};
}

// Reads an object into a record (see `json::read_fields` for what is refused
// and how). `t` must outlive the call: a table is a constant.
template <class Rec, class... F>
json::Result<Rec> read_record(const json::Value& v, const Table<F...>& t) {
    Rec r;
    auto entries = std::apply(
        [&](const auto&... f) { return std::array<json::Field, sizeof...(F)>{read_entry(r, f)...}; }, t.fields);
    if (auto ok = json::read_fields(v, t.name, entries); !ok) return std::unexpected(ok.error());
    return r;
}

}  // namespace kestrova::fields
