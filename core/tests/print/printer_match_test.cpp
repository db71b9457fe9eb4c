/*
 * Checks how a printer's shown name becomes a match key and how a chosen printer, given by an
 * optional id and a name, is found among the CUPS queue listings. Keys lowercase letters,
 * non-ASCII ones included, join word runs with underscores and drop everything from an at sign on.
 * Lookup goes by id first, then by a description equal to the trimmed name, then by the shared
 * key.
 */
#include <gtest/gtest.h>

#include "print/printer_match.h"

using namespace kestrova;

TEST(PrinterMatch, KeysKeepLettersAndDigitsOnly) {
    struct Case {
        const char* text;
        const char* key;
    };
    for (auto c : {Case{"Photo Printer", "photo_printer"}, Case{"Photo Printer @ booth-mac", "photo_printer"},
                   Case{"  --Photo__Printer 2--  ", "photo_printer_2"}, Case{"ÉPSON Foto", "épson_foto"},
                   Case{"Straße", "straße"}, Case{"İstanbul", "i̇stanbul"}, Case{"", ""}, Case{"@@ --", ""},
                   Case{" @ only host", ""}}) {
        EXPECT_EQ(printer_match_key(c.text), c.key) << c.text;
    }
}

TEST(PrinterMatch, TheChosenPrinterFindsItsQueue) {
    std::vector<QueueListing> queues{{"Photo_A", "Studio Printer"}, {"Studio Printer", "Another"}, {"Lab", "Photo Printer"}};
    struct Case {
        std::optional<std::string> id;
        const char* name;
        std::optional<std::string> queue;
    };
    for (const auto& c : std::vector<Case>{
             {"Lab", "anything", "Lab"},                          // the id decides, whatever the description
             {"Nope", "Studio Printer", std::nullopt},            // an id no queue has: not found
             {std::nullopt, " Studio Printer ", "Photo_A"},       // the description wins over a queue's name
             {std::nullopt, "Photo Printer @ booth", "Lab"},      // the common key
             {std::nullopt, "@@", std::nullopt},                  // an empty key finds nothing
         }) {
        auto q = find_chosen_queue(queues, c.id, c.name);
        EXPECT_EQ(q ? std::optional<std::string>(q->name) : std::nullopt, c.queue) << c.name;
    }
    // Two descriptions giving the same key make the key ambiguous, so nothing is returned rather
    // than the first of them.
    std::vector<QueueListing> twins{{"P1", "Photo Printer"}, {"P2", "photo-printer"}};
    EXPECT_FALSE(find_chosen_queue(twins, std::nullopt, "Photo Printer @ x")) << "two queues with the key";
    EXPECT_FALSE(find_chosen_queue({}, std::nullopt, "Photo Printer"));
}
