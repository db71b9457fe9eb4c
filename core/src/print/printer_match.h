#pragma once
// Finding the print queue behind the printer the operator chose in the print
// panel. The panel may give the queue's own name (the printer id), or only
// the name it showed, which can be the queue's description, its name, or a
// variant of either ("Photo Printer @ booth-mac").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/cups_tools.h"

namespace kestrova {

// The part before the first " @ ", reduced to lower-case letters and digits
// with each run of other characters between two kept ones turned into "_".
std::string printer_match_key(std::string_view text);

// Whether the listing's description or name has the given key.
bool queue_matches(std::string_view key, const QueueListing& listing);

// The queue for the panel's answer, or none when no single queue fits.
std::optional<QueueListing> find_chosen_queue(const std::vector<QueueListing>& queues,
                                              const std::optional<std::string>& printer_id,
                                              std::string_view printer_name);

}  // namespace kestrova
