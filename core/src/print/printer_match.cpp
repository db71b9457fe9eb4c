/*
 * Maps the printer chosen in a print panel to a single queue listing. find_chosen_queue uses the
 * printer id alone when one is given. Otherwise it tries, in this order, an exact trimmed
 * description, an exact queue name, and finally printer_match_key, which must fit exactly one
 * queue.
 */
#include "print/printer_match.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrova {

namespace {

// Only ASCII whitespace is trimmed; other Unicode spaces are kept.
std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string printer_match_key(std::string_view text) {
    // Everything from the first " @ " on is dropped, so "Photo Printer @ booth-mac" is keyed as
    // "Photo Printer".
    auto at = text.find(" @ ");
    if (at != std::string_view::npos) text = text.substr(0, at);
    icu::UnicodeString key;
    // `gap` records skipped characters since the last kept one; an underscore is added only
    // between two kept characters, so "-Photo  Printer 2!" becomes "photo_printer_2".
    bool gap = false;
    std::int32_t i = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        // Ill-formed UTF-8 yields a negative code point, which is handled like any other
        // separator.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isalnum(c)) {
            if (gap && !key.isEmpty()) key.append(static_cast<UChar>('_'));
            gap = false;
            icu::UnicodeString one(c);
            // Each code point is lower-cased with the root locale, so the key does not depend on
            // the user's locale.
            key.append(one.toLower(icu::Locale::getRoot()));
        } else {
            gap = true;
        }
    }
    std::string out;
    key.toUTF8String(out);
    return out;
}

bool queue_matches(std::string_view key, const QueueListing& listing) {
    return printer_match_key(listing.description) == key || printer_match_key(listing.name) == key;
}

std::optional<QueueListing> find_chosen_queue(const std::vector<QueueListing>& queues,
                                              const std::optional<std::string>& printer_id,
                                              std::string_view printer_name) {
    // With an id, only an exact queue name counts, and the shown name is not tried as a fallback.
    if (printer_id) {
        for (const auto& q : queues)
            if (q.name == *printer_id) return q;
        return std::nullopt;
    }
    // The shown name and the descriptions are trimmed, but the queue name is compared as it
    // stands.
    std::string_view name = trim_blanks(printer_name);
    for (const auto& q : queues)
        if (trim_blanks(q.description) == name) return q;
    for (const auto& q : queues)
        if (q.name == name) return q;
    std::string key = printer_match_key(name);
    // A name with no letters or digits gives an empty key, which could only match queues whose own
    // keys are empty, so it is refused.
    if (key.empty()) return std::nullopt;
    std::optional<QueueListing> found;
    for (const auto& q : queues) {
        if (!queue_matches(key, q)) continue;
        if (found) return std::nullopt;  // two queues fit: the operator must choose again
        found = q;
    }
    return found;
}

}  // namespace kestrova
