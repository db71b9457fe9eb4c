/*
 * Tests the gallery's two lists, both built from stored job rows: the events, with their photo
 * counts and newest times, and the items of one event. It also covers the per-event share settings
 * and the JSON the console receives. Jobs are made with the fixture's defaults and placed in an
 * event by in_event, then stored whole or as raw JSON so malformed rows can be planted. The two
 * lists are expected to agree: an event's photo_count is the length of its item list, and reprints
 * and rows with wrongly typed fields appear in neither. copies_printed folds reprints into the
 * photo they reprint. Events are keyed by id, with null kept apart from the empty text except in
 * the share settings.
 */
#include <gtest/gtest.h>

#include "photos/event_share_store.h"
#include "photos/gallery.h"
#include "photos/photos_fixture.h"

using namespace kestrova;
namespace kt = kestrova::testing;
using F = kt::PhotosFixture;

namespace {

// Collects job ids in list order so a whole ordering can be compared in one expectation.
std::vector<std::string> ids(const std::vector<GalleryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.job_id);
    return out;
}

// Throws for a missing id, so the test fails with a message instead of reading past the list.
const GalleryItem& item(const std::vector<GalleryItem>& items, const std::string& id) {
    for (const auto& i : items)
        if (i.job_id == id) return i;
    throw std::runtime_error("no item " + id);
}

// Takes the job by value and returns the changed copy; the name stays unset unless one is given.
Job in_event(Job j, std::optional<std::string> id, std::optional<std::string> name = std::nullopt) {
    j.event_id = std::move(id);
    j.event_name = std::move(name);
    return j;
}

}  // namespace

TEST(GalleryLists, CopiesCountTheFirstSheetOfAGroupAndTheReprintsThatStand) {
    F f;
    const std::optional<std::string> ev = "ev";
    // A photo split into 3 sheets: the first sheet stands for the group.
    for (int i = 1; i <= 3; ++i) {
        // Sheet 2 fails while sheets 1 and 3 complete. The group's count must therefore come from
        // the first sheet alone, and split-1 is expected to count all 3 sheets.
        Job s = in_event(F::job("split-" + std::to_string(i), i == 2 ? JobState::Failed : JobState::Completed, 100), ev);
        s.copies = 1;
        s.copy_index = i;
        s.copy_total = 3;
        f.store(s);
    }
    // Here the first sheet failed and the second completed, and the group counts 0: a later sheet
    // does not revive it.
    Job failed_group = in_event(F::job("fg-1", JobState::Failed, 90), ev);
    failed_group.copy_index = 1;
    failed_group.copy_total = 2;
    f.store(failed_group);
    Job fg2 = in_event(F::job("fg-2", JobState::Completed, 90), ev);
    fg2.copy_index = 2;
    fg2.copy_total = 2;
    f.store(fg2);
    // A photo of 1 copy reprinted twice (2 copies, then 3 canceled), and once
    // as a 3-copy reprint split over 3 sheets.
    Job photo = in_event(F::job("photo", JobState::Completed, 200), ev);
    f.store(photo);
    // Each reprint points at "photo" and carries a "reprint-" client id. All are created at 300,
    // so a reprint counted as the event's newest photo would show in latest_at_ms.
    auto reprint = [&](const std::string& id, JobState s, int copies, int index, int total) {
        Job r = in_event(F::job(id, s, 300), ev);
        r.client_job_id = "reprint-" + id;
        r.reprint_of = "photo";
        r.copies = copies;
        r.copy_index = index;
        r.copy_total = total;
        f.store(r);
    };
    // Expected in the total: queued r1 adds 2, canceled r2 adds nothing, and the r3 group adds 3
    // through its first sheet. With the photo's own copy that gives 1 + 2 + 3 = 6.
    reprint("r1", JobState::Queued, 2, 0, 0);
    reprint("r2", JobState::Canceled, 3, 0, 0);
    for (int i = 1; i <= 3; ++i) reprint("r3-" + std::to_string(i), JobState::Completed, 1, i, 3);
    // "reprint-" alone excludes a job; "reprint" does not.
    Job prefixed = in_event(F::job("prefixed", JobState::Completed, 50), ev);
    prefixed.client_job_id = "reprint-abc";
    f.store(prefixed);
    Job seven = in_event(F::job("seven", JobState::Completed, 40), ev);
    seven.client_job_id = "reprint";
    f.store(seven);

    auto items = list_gallery_items_blocking(*f.state, ev);
    ASSERT_TRUE(items) << items.error();
    // Newest first by creation time (200, 100, 90, 40). The other split sheets, the reprints and
    // "prefixed" are all absent.
    EXPECT_EQ(ids(*items), (std::vector<std::string>{"photo", "split-1", "fg-1", "seven"}));
    EXPECT_EQ(item(*items, "split-1").copies_printed, 3);
    EXPECT_EQ(item(*items, "fg-1").copies_printed, 0);
    EXPECT_EQ(item(*items, "photo").copies_printed, 1 + 2 + 3);

    auto events = list_gallery_events_blocking(*f.state);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    // Four listed items, and the newest time is 200 rather than 300 because reprints do not count.
    EXPECT_EQ((*events)[0].photo_count, 4u);
    EXPECT_EQ((*events)[0].latest_at_ms, 200);
}

TEST(GalleryLists, EventsAreToldApartByIdWithNullAndEmptyTextApart) {
    F f;
    // Both lists of an empty store succeed with nothing in them.
    EXPECT_TRUE(list_gallery_events_blocking(*f.state)->empty());
    EXPECT_TRUE(list_gallery_items_blocking(*f.state, std::nullopt)->empty());

    f.store(in_event(F::job("n1", JobState::Completed, 10), std::nullopt));
    f.store(in_event(F::job("e1", JobState::Completed, 20), std::string(""), std::string("")));
    f.store(in_event(F::job("p-old", JobState::Completed, 30), std::string("p"), std::string("Pesta")));
    // Same moment twice: both listed in the table's order.
    f.store(in_event(F::job("p-a", JobState::Completed, 50), std::string("p"), std::string("Pesta")));
    f.store(in_event(F::job("p-b", JobState::Completed, 50), std::string("p")));  // newest row, no name
    // A raw row in the null event that lacks a job's fields; it must not appear among the null
    // event's items.
    f.store_raw("broken", R"({"id":"broken","eventId":null})", "");
    Job gone = in_event(F::job("n-gone", JobState::Completed, 5), std::nullopt);
    // n-gone names a file that is never written, and n1 names no file at all; both are expected to
    // be unavailable.
    gone.file_path = (f.root() / "missing.jpg").string();
    f.store(gone);
    Job here = in_event(F::job("n-here", JobState::Completed, 6), std::nullopt);
    here.file_path = (f.root() / "here.jpg").string();
    kt::write_text(here.file_path, "x");
    f.store(here);

    auto none = list_gallery_items_blocking(*f.state, std::nullopt);
    ASSERT_TRUE(none) << none.error();
    // Newest first by creation time (10, 6, 5), with "broken" absent.
    EXPECT_EQ(ids(*none), (std::vector<std::string>{"n1", "n-here", "n-gone"}));
    EXPECT_FALSE(item(*none, "n-gone").file_available);
    EXPECT_TRUE(item(*none, "n-here").file_available);
    EXPECT_FALSE(item(*none, "n1").file_available);
    // The empty id is an event of its own: it lists only e1 and none of the null event's jobs.
    EXPECT_EQ(ids(*list_gallery_items_blocking(*f.state, std::string(""))), (std::vector<std::string>{"e1"}));
    EXPECT_EQ(ids(*list_gallery_items_blocking(*f.state, std::string("p"))),
              (std::vector<std::string>{"p-a", "p-b", "p-old"}));

    // Copying is turned on for the null event only; the expectations below show it reaching the
    // empty-id event as well.
    ASSERT_TRUE(save_event_drive(*f.state, std::nullopt, true));
    ASSERT_TRUE(save_event_share_url(*f.state, std::string("p"), "https://drive.google.com/drive/folders/x"));
    auto events = list_gallery_events_blocking(*f.state);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 3u);
    // Events are ordered by newest photo: p at 50, then the empty id at 20, then null at 10.
    const auto& p = (*events)[0];
    EXPECT_EQ(p.event_id, "p");
    // p-b was stored last with no name, so its null name falls back to "Tanpa Event". The empty-id
    // event, by contrast, keeps its empty name.
    EXPECT_EQ(p.event_name, "Tanpa Event") << "named after its most recently updated photo";
    EXPECT_EQ(p.photo_count, 3u);
    EXPECT_EQ(p.latest_at_ms, 50);
    EXPECT_EQ(p.share_url, "https://drive.google.com/drive/folders/x");
    // Saving a share URL leaves copying off.
    EXPECT_FALSE(p.drive_enabled);
    const auto& empty = (*events)[1];
    EXPECT_EQ(empty.event_id, "");
    EXPECT_EQ(empty.event_name, "");
    EXPECT_TRUE(empty.drive_enabled) << "null and the empty text share one key";
    const auto& null_event = (*events)[2];
    EXPECT_EQ(null_event.event_id, std::nullopt);
    EXPECT_EQ(null_event.photo_count, 3u);
    EXPECT_TRUE(null_event.drive_enabled);

    std::string out;
    // A null event id is written as JSON null, and an unset share URL as an empty string.
    write_gallery_events_json({null_event}, out);
    EXPECT_EQ(out, R"([{"eventId":null,"eventName":"Tanpa Event","photoCount":3,"latestAtMs":10,)"
                   R"("driveEnabled":true,"shareUrl":""}])");
    out.clear();
    write_gallery_items_json({item(*none, "n-here")}, out);
    // The item JSON carries the fixture's defaults for device, sender, mime, sizes and bytes, and
    // writes the unset event fields as null.
    EXPECT_EQ(out, R"([{"jobId":"n-here","deviceName":"Booth A","senderName":"Tablet","mime":"image/jpeg",)"
                   R"("sourceW":0,"sourceH":0,)"
                   R"("bytes":0,"copiesPrinted":1,"state":"completed","createdAtMs":6,"fileAvailable":true,)"
                   R"("eventId":null,"eventName":null}])");
}

TEST(EventShareStore, RowsAreMadeByEitherWriterAndKeepTheOther) {
    F f;
    // An event with no row loads as defaults (copying off, no URL) rather than as an error.
    auto none = load_event_share(*f.state, std::string("x"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->enabled);
    EXPECT_EQ(none->share_url, "");

    ASSERT_TRUE(save_event_share_url(*f.state, std::string("x"), "https://docs.google.com/d/1"));
    EXPECT_FALSE(load_event_share(*f.state, std::string("x"))->enabled) << "a new row starts with the copy off";
    ASSERT_TRUE(save_event_drive(*f.state, std::string("x"), true));
    auto both = load_event_share(*f.state, std::string("x"));
    EXPECT_TRUE(both->enabled);
    EXPECT_EQ(both->share_url, "https://docs.google.com/d/1");
    // Clearing the URL keeps copying on, just as turning copying on kept the URL.
    ASSERT_TRUE(save_event_share_url(*f.state, std::string("x"), ""));
    EXPECT_TRUE(load_event_share(*f.state, std::string("x"))->enabled);

    // The Drive copy lists shared events that have a folder.
    f.sql("INSERT INTO event_dirs(event_key, dir, event_name) VALUES ('x', 'Pesta', 'Pesta'), ('y', 'Lain', 'Lain')");
    ASSERT_TRUE(save_event_drive(*f.state, std::string("y"), false));
    ASSERT_TRUE(save_event_drive(*f.state, std::string("z"), true));  // no folder yet
    // x is shared and has a folder; y has a folder but copying off; z is on but has no folder row.
    // Only x qualifies.
    auto shared = load_shared_event_dirs(*f.state);
    ASSERT_TRUE(shared);
    ASSERT_EQ(shared->size(), 1u);
    EXPECT_EQ((*shared)[0].event_key, "x");
    EXPECT_EQ((*shared)[0].dir, "Pesta");
}

TEST(GalleryLists, EventListSkipsRowsWhoseFieldsAreNotAJobsAndFollowsChanges) {
    F f;
    f.store(in_event(F::job("good", JobState::Completed, 100), std::string("p"), std::string("Pesta")));
    std::string json;
    // One well-formed stored JSON row serves as the template for every malformed variant.
    write_job_json(in_event(F::job("x", JobState::Completed, 100), std::string("p"), std::string("Pesta")), json,
                   json::JsonForm::Stored);
    // Replaces only the first match and throws when the text is absent. A change in the stored
    // form then fails the test instead of planting a row that is still valid.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string j = json;
        auto at = j.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from);
        return j.replace(at, from.size(), to);
    };
    // Each would otherwise count as a photo (or as an event of another type).
    const std::pair<std::string, std::string> ill[] = {
        {R"("eventId":"p")", R"("eventId":7)"},
        {R"("eventName":"Pesta")", R"("eventName":["Pesta"])"},
        {R"("copyIndex":0)", R"("copyIndex":"0")"},
        {R"("createdAtMs":100)", R"("createdAtMs":100.5)"},
        {R"("clientJobId":"client-x")", R"("clientJobId":null)"},
    };
    int n = 0;
    // Row ids come from a counter, so each variant is a separate row.
    for (const auto& [from, to] : ill) f.store_raw("ill-" + std::to_string(n++), with(from, to), "");

    auto events = list_gallery_events_blocking(*f.state);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].event_id, "p");
    // Only "good" counts; without the type checks, the variant with a numeric eventId would form
    // an event of its own.
    EXPECT_EQ((*events)[0].photo_count, 1u);

    // A photo of another event changed last: equal newest photos, that event
    // first; a rename on the latest change names the event.
    f.store(in_event(F::job("q1", JobState::Completed, 100), std::string("q"), std::string("Old")));
    // json_set rewrites the stored name, and the late updated_at_ms marks q1 as the most recently
    // changed row. Its creation time stays at 100.
    f.sql("UPDATE jobs SET json=json_set(json,'$.eventName','Baru'), updated_at_ms=99999 WHERE id='q1'");
    events = list_gallery_events_blocking(*f.state);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 2u);
    // Both events' newest photo is at 100, so the tie goes to the event changed later, and its
    // name comes from the rewritten row.
    EXPECT_EQ((*events)[0].event_id, "q");
    EXPECT_EQ((*events)[0].event_name, "Baru");
    EXPECT_EQ((*events)[1].event_name, "Pesta");
}

TEST(GalleryLists, EachEventsCountIsTheLengthOfItsListWhateverTheRowsHold) {
    F f;
    const std::optional<std::string> ev = "p";
    // A photo in every job state, and one reprint of the first counted as 2 copies.
    int n = 0;
    // One job per state name, created at 100, 101 and onward. parse_job_state(...).value() throws
    // if a listed name does not parse.
    for (auto name : kJobStateNames) {
        Job j = in_event(F::job("s-" + std::string(name), parse_job_state(name).value(), 100 + n++), ev);
        f.store(j);
    }
    // A reprint of s-receiving that counts as 2 copies; although created at 500, it does not enter
    // the event's item list.
    Job again = in_event(F::job("again", JobState::Completed, 500), ev);
    again.reprint_of = "s-receiving";
    again.client_job_id = "reprint-again";
    again.copies = 2;
    f.store(again);

    std::string json;
    write_job_json(in_event(F::job("x", JobState::Completed, 100), ev, std::string("Pesta")), json,
                   json::JsonForm::Stored);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string j = json;
        auto at = j.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from);
        return j.replace(at, from.size(), to);
    };
    // Rows whose gallery fields are not of a job's types: in neither list.
    const std::pair<std::string, std::string> ill[] = {
        {R"("copies":1)", R"("copies":"2")"},
        {R"("copies":1)", R"("copies":4294967296)"},
        {R"("copyTotal":0)", R"("copyTotal":null)"},
        {R"("state":"completed")", R"("state":"printed")"},
        {R"("state":"completed")", R"("state":3)"},
        {R"("sourceW":0)", R"("sourceW":1.5)"},
        {R"("bytes":0)", R"("bytes":-1)"},
        {R"("mime":"image/jpeg")", R"("mime":null)"},
        {R"("deviceName":"Booth A")", R"("deviceName":["Booth A"])"},
    };
    // 4294967296 is 2 to the 32nd, one past the largest 32-bit unsigned value. Each variant breaks
    // one field's type or range, and n continues from the states so row ids stay distinct.
    for (const auto& [from, to] : ill) f.store_raw("ill-" + std::to_string(n++), with(from, to), "");
    // A reprint whose copies are not a number adds nothing.
    std::string bad_reprint;
    write_job_json(in_event(again, ev), bad_reprint, json::JsonForm::Stored);
    // 10 is the length of "copies":2. The row keeps the reprint's link to s-receiving, but its
    // copies become text.
    bad_reprint.replace(bad_reprint.find(R"("copies":2)"), 10, R"("copies":"9")");
    f.store_raw("bad-reprint", bad_reprint, "");

    auto events = list_gallery_events_blocking(*f.state);
    auto items = list_gallery_items_blocking(*f.state, ev);
    ASSERT_TRUE(events) << events.error();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(events->size(), 1u);
    // One item per state, whatever the state; none of the malformed rows or reprints is listed.
    EXPECT_EQ(items->size(), std::size(kJobStateNames));
    EXPECT_EQ((*events)[0].photo_count, items->size());
    // s-receiving's own copy plus the valid reprint's 2; the malformed reprint adds nothing.
    EXPECT_EQ(item(*items, "s-receiving").copies_printed, 1 + 2);
    // A failed photo stays listed but counts no copies.
    EXPECT_EQ(item(*items, "s-failed").copies_printed, 0);
    EXPECT_EQ(item(*items, "s-waitingPrinter").state, JobState::WaitingPrinter);
}
