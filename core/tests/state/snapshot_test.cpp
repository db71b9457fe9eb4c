/*
 * Checks how the application state becomes the snapshot record, its JSON text and the pushed
 * "snapshot" event. Pure helpers (overflow_block and its reason, device_online, lane_metrics, the
 * JobQueue revision) are tried on plain values. The other tests open a real AppState in a
 * temporary folder and change its guarded parts under their locks. They then compare each cached
 * path (snapshot_json, snapshot_parts, start_snapshot with finish_snapshot, SnapshotPush) with a
 * full build_snapshot written by write_snapshot_json.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include "print/cups_backend.h"
#include "base/time.h"
#include "job_rows.h"
#include "proto/snapshot.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "state/snapshot.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::make_job;
using kestrova::testing::TempDir;

namespace {

// Makes a RoleBinding whose printable area is 2 mm smaller than the sheet each way, so 152 x 102
// gives 150 x 100. Two roles built from the same sizes therefore match exactly, and tests that
// need another printable area overwrite it afterwards.
RoleBinding binding(Role role, std::string queue, double w, double h, bool borderless = false) {
    RoleBinding b;
    b.role = role;
    b.device_name = std::move(queue);
    b.geometry = Geometry{.sheet_w_mm = w,
                          .sheet_h_mm = h,
                          .printable_w_mm = w - 2,
                          .printable_h_mm = h - 2,
                          .borderless = borderless};
    return b;
}

// Puts the data under tmp/data and the photos under the named folder of tmp. A failure is recorded
// as a non-fatal expectation with its error text and nullptr is returned, so each caller still
// asserts on the result before using it.
std::unique_ptr<AppState> open_state(const TempDir& tmp, const std::string& photos = "photos") {
    auto st = open_app_state(tmp / "data", tmp / photos, make_cups_backend());
    EXPECT_TRUE(st) << st.error();
    return st ? std::move(*st) : nullptr;
}

// The whole record copied and written again, as the snapshot's text must read.
std::string whole_record(AppState& st) {
    std::string out;
    // Goes through the full build every time, so the tests use it as the reference text that the
    // cached paths must equal.
    write_snapshot_json(*build_snapshot(st), out);
    return out;
}

}  // namespace

// Two papers count as one when both sheet sides differ by at most 1 mm: 152.9 x 101.1 against 152
// x 102 (0.9 mm) and 153 x 101 (exactly 1 mm) give no reason. A difference in borderless or in
// printable area, or a NaN printable side, still blocks even though the text then names equal
// sizes. A turned sheet blocks too, and the text rounds each side to one decimal, so 101.64 reads
// 101.6.
TEST(OverflowBlockedReason, NamesWhyTheSecondPrinterCannotShare) {
    const double nan = std::nan("");
    // Takes the binding by value and replaces only its printable area, leaving the sheet size and
    // borderless as binding made them.
    auto printable = [](RoleBinding b, double w, double h) {
        b.geometry.printable_w_mm = w;
        b.geometry.printable_h_mm = h;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<RoleBinding> roles;
        std::optional<std::string> want;
        std::optional<OverflowBlockCode> code;  // what the console words the reason by
    };
    using enum OverflowBlockCode;
    // The missing role is named: the main one released leaves the second bound.
    const Case cases[] = {
        {"nothing bound", {}, "Belum ada printer utama dan printer kedua yang dipilih", NoPrinters},
        {"only main", {binding(Role::Main, "A", 152, 102)}, "Belum ada printer kedua yang dipilih", NoSecond},
        {"only second", {binding(Role::Second, "B", 152, 102)}, "Belum ada printer utama yang dipilih", NoMain},
        {"same queue",
         {binding(Role::Main, "A", 152, 102), binding(Role::Second, "A", 152, 102)},
         "Pilih dua printer yang berbeda untuk membagi antrean", SamePrinter},
        {"within 1 mm",
         {binding(Role::Main, "A", 152.0, 102.0), binding(Role::Second, "B", 152.9, 101.1)},
         std::nullopt, std::nullopt},
        {"exactly 1 mm", {binding(Role::Main, "A", 152, 102), binding(Role::Second, "B", 153, 101)}, std::nullopt, std::nullopt},
        {"other paper",
         {binding(Role::Main, "A", 152.0, 102.0), binding(Role::Second, "B", 148.0, 100.0)},
         "Kertasnya berbeda — 152.0 x 102.0 mm di printer utama, 148.0 x 100.0 mm di printer kedua", PaperDiffers},
        {"one decimal, rounded",
         {binding(Role::Main, "A", 152.4, 101.6), binding(Role::Second, "B", 101.64, 152.36)},
         "Kertasnya berbeda — 152.4 x 101.6 mm di printer utama, 101.6 x 152.4 mm di printer kedua", PaperDiffers},
        {"borderless on one only",
         {binding(Role::Main, "A", 152, 102, true), binding(Role::Second, "B", 152, 102, false)},
         "Kertasnya berbeda — 152.0 x 102.0 mm di printer utama, 152.0 x 102.0 mm di printer kedua", PaperDiffers},
        {"printable area differs",
         {printable(binding(Role::Main, "A", 152, 102), 150, 100),
          printable(binding(Role::Second, "B", 152, 102), 148.5, 100)},
         "Kertasnya berbeda — 152.0 x 102.0 mm di printer utama, 152.0 x 102.0 mm di printer kedua", PaperDiffers},
        {"unmeasured printable area",
         {printable(binding(Role::Main, "A", 152, 102), nan, 100), binding(Role::Second, "B", 152, 102)},
         "Kertasnya berbeda — 152.0 x 102.0 mm di printer utama, 152.0 x 102.0 mm di printer kedua", PaperDiffers},
        {"second listed first",
         {binding(Role::Second, "B", 152, 102), binding(Role::Main, "A", 100, 150)},
         "Kertasnya berbeda — 100.0 x 150.0 mm di printer utama, 152.0 x 102.0 mm di printer kedua", PaperDiffers},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overflow_blocked_reason(c.roles), c.want) << c.name;
        const auto block = overflow_block(c.roles);
        // Maps a present block to its code, so that a missing block and a missing expected code
        // compare equal.
        EXPECT_EQ(block ? std::optional(block->code) : std::nullopt, c.code) << c.name;
    }
    // The sheets the text names travel as numbers, 0 for a role without a printer.
    EXPECT_EQ(overflow_block({binding(Role::Main, "A", 152.4, 101.6), binding(Role::Second, "B", 101.64, 152.36)}),
              (OverflowBlock{PaperDiffers, 152.4, 101.6, 101.64, 152.36}));
    // The fields are the code, then the main sheet's width and height, then the second's. With
    // only the second bound, the main pair is 0, 0. A full pair keeps its unrounded sizes, such as
    // 101.64.
    EXPECT_EQ(overflow_block({binding(Role::Second, "B", 148, 100)}), (OverflowBlock{NoMain, 0, 0, 148, 100}));
}

// A device is online while now minus last_seen is at most 15000 ms: 100000 - 85000 = 15000 is
// online, 15001 is not, and a last_seen after now is online. The extreme pairs check that the gap
// is found without wrapping: the largest now with the smallest last_seen is offline, and the
// reverse pair is online.
TEST(DeviceOnline, SeenWithinFifteenSeconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t now, last_seen;
        bool online;
    };
    const Case cases[] = {
        {100'000, 85'000, true},  {100'000, 84'999, false}, {100'000, 200'000, true},  // future: online
        {max, min, false},         {min, max, true},          {0, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_online(c.now, c.last_seen), c.online) << c.now << " " << c.last_seen;
}

// Main's three sheets of 4000, 5000 and 6001 ms report 5000 with 3 samples, and a role with no
// sheets reports no pace. Second gets ten sheets of 1000 to 10000 ms, and only the last eight
// (3000 to 10000) count: 52000 / 8 = 6500.
TEST(LaneMetrics, TruncatedMeanOfTheLastEightSheets) {
    LaneState lanes;
    for (std::int64_t ms : {4000, 5000, 6001}) add_sheet_duration(lanes, Role::Main, ms);
    EXPECT_EQ(lane_metrics(lanes, Role::Main), (LaneMetrics{Role::Main, 5000, 3}));
    EXPECT_EQ(lane_metrics(lanes, Role::Second), (LaneMetrics{Role::Second, std::nullopt, 0}));

    for (std::int64_t ms = 1; ms <= 10; ++ms) add_sheet_duration(lanes, Role::Second, ms * 1000);
    EXPECT_EQ(lane_metrics(lanes, Role::Second), (LaneMetrics{Role::Second, 6500, 8})) << "3000..10000 kept";
}

// Every key is written in one fixed order, including keys left at their defaults, so the whole
// text can be compared as a string. The defaults show in it, such as protocolVersion 1, port
// 47115, udp "starting", autoPrint true and an overflowBlock of null.
TEST(SnapshotJson, KeysInTheirFixedOrder) {
    AppSnapshot s;
    s.server.assistant_id = "a-1";
    s.server.serving = true;
    s.server.addresses = {{"192.168.1.5", LinkKind::Wifi, "wlan0"}};
    s.server.discovery.mdns = DiscoveryState::Published;
    // The quotes in this detail must come out escaped in the text.
    s.server.discovery.udp_detail = "port \"busy\"";
    s.devices = {{"d1", "Booth A", "192.168.1.9", LinkKind::Ethernet, true, 1234}};
    s.overflow = false;
    s.overflow_blocked = "Belum ada printer kedua yang dipilih";
    s.config_rev = 7;
    s.platform = "linux";
    s.warnings = {"Server lokal: mati"};
    s.photo_root = "/home/op/Kestrova";
    s.untidy_photos = 2;
    s.drive = {"/drive", true, 3, 1, "x"};
    s.gallery_rev = 9;
    s.live = LiveStatus{std::nullopt, "Tanpa Event", LiveConfig{}, ""};
    // The counts not given are written as 0, and mainCompleted stays 0 beside secondCompleted 1,
    // so the writer does not derive one count from another.
    s.today = {.day = "2026-12-14", .completed = 1, .second_completed = 1};
    s.lanes = {{Role::Main, 5000, 3}, {Role::Second, std::nullopt, 0}};
    std::string out;
    write_snapshot_json(s, out);
    EXPECT_EQ(out,
              R"({"server":{"assistantId":"a-1","protocolVersion":1,"serving":true,"port":47115,)"
              R"("addresses":[{"ip":"192.168.1.5","kind":"wifi","adapter":"wlan0"}],)"
              R"("discovery":{"mdns":"published","mdnsDetail":"","udp":"starting","udpDetail":"port \"busy\"",)"
              R"("localNetworkBlocked":false}},"roles":[],)"
              R"("devices":[{"deviceId":"d1","name":"Booth A","lastIp":"192.168.1.9","link":"ethernet",)"
              R"("online":true,"lastSeenMs":1234}],"jobs":[],"overflow":false,"overflowPossible":false,)"
              R"("overflowBlocked":"Belum ada printer kedua yang dipilih","overflowBlock":null,"autoPrint":true,"configRev":7,)"
              R"("mock":false,"platform":"linux","warnings":["Server lokal: mati"],"photoRoot":"/home/op/Kestrova",)"
              R"("untidyPhotos":2,"drive":{"root":"/drive","ready":true,"copied":3,"failed":1,"detail":"x"},)"
              R"("galleryRev":9,"live":{"eventId":null,"eventName":"Tanpa Event","config":{"title":"","subtitle":"",)"
              R"("qrSource":"drive","customUrl":"","caption":"","theme":"ivory","density":"standard",)"
              R"("spotlight":true,"backgroundRev":0},"qrUrl":""},)"
              R"("today":{"day":"2026-12-14","completed":1,"spooled":0,"failed":0,"canceled":0,"unknown":0,)"
              R"("pending":0,"stored":0,"mainCompleted":0,"secondCompleted":1},)"
              R"("lanes":[{"role":"main","sheetMs":5000,"samples":3},{"role":"second","sheetMs":null,"samples":0}]})");

    // An absent live status is written as null in its own place, and the keys around it keep their
    // order.
    s.live.reset();
    out.clear();
    write_snapshot_json(s, out);
    EXPECT_NE(out.find(R"("galleryRev":9,"live":null,"today":)"), std::string::npos);
}

// The photos folder name ends in a byte that is not UTF-8. The expected photo_root shows that byte
// replaced, so the record stays valid text.
TEST(BuildSnapshot, CopiesTheStateAndMarksDevicesOnline) {
    TempDir tmp;
    auto st = open_state(tmp, "Kestrova\xff");  // a folder name that is not UTF-8
    ASSERT_TRUE(st);
    auto now = static_cast<std::int64_t>(now_ms());
    {
        // The stored online flags are the opposite of the truth. "near" is marked offline but was
        // seen now; "gone" is marked online but was last seen 60 s ago, beyond the 15 s window.
        auto mem = st->state.lock();
        (*mem)->roles = {binding(Role::Main, "A", 152, 102), binding(Role::Second, "B", 152, 102)};
        (*mem)->devices = {{"near", "Booth A", "10.0.0.2", LinkKind::Wifi, false, now},
                           {"gone", "Booth B", "10.0.0.3", LinkKind::Wifi, true, now - 60'000}};
        (*mem)->jobs = {make_job("j2", JobState::Queued), make_job("j1", JobState::Completed)};
        (*mem)->warnings = {"Server lokal: mati"};
    }
    st->gallery_rev = 4;
    // The lock's handle is dereferenced twice to reach the LaneState. This one 7000 ms sheet on
    // Second shows up as a pace of 7000 with 1 sample.
    add_sheet_duration(**st->lanes.lock(), Role::Second, 7000);

    auto snap = build_snapshot(*st);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->server.assistant_id, (*st->state.lock())->assistant_id);
    EXPECT_EQ(snap->jobs.size(), 2u);
    EXPECT_EQ(snap->jobs[0].id, "j2") << "newest first, as in memory";
    // The roles are bound to different queues with the same paper, so the second printer can share
    // and no blocked reason is given.
    EXPECT_TRUE(snap->overflow_possible);
    EXPECT_EQ(snap->overflow_blocked, std::nullopt);
    EXPECT_EQ(snap->platform, "linux");
    EXPECT_FALSE(snap->mock);
    EXPECT_EQ(snap->gallery_rev, 4u);
    EXPECT_EQ(snap->warnings, std::vector<std::string>{"Server lokal: mati"});
    EXPECT_EQ(snap->photo_root, (tmp / "Kestrova").string() + "\xEF\xBF\xBD");
    EXPECT_EQ(snap->today.day, local_day(now)) << "today's counts come from the cache filled at start";
    // Lanes are listed as Main then Second even when only Second has sheets.
    EXPECT_EQ(snap->lanes, (std::vector<LaneMetrics>{{Role::Main, std::nullopt, 0}, {Role::Second, 7000, 1}}));
    ASSERT_EQ(snap->devices.size(), 2u);
    EXPECT_TRUE(snap->devices[0].online);
    EXPECT_FALSE(snap->devices[1].online);
    auto mem = st->state.lock();
    EXPECT_TRUE((*mem)->devices[0].online) << "the flag is written into the state too";
    EXPECT_FALSE((*mem)->devices[1].online);
}

// Poisoning the today or lanes lock costs only that part: the counts fall back to defaults, so the
// 5 completed set just before is gone, and the lanes come out empty. Poisoning the state lock
// fails the whole build with "state poisoned", and a push pass then returns false without calling
// its sender.
TEST(BuildSnapshot, PoisonedLocks) {
    TempDir tmp;
    auto st = open_state(tmp);
    ASSERT_TRUE(st);
    (*st->today.lock())->counts.completed = 5;
    st->today.poison();
    st->lanes.poison();
    auto snap = build_snapshot(*st);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->today, TodayCounts{}) << "a poisoned count lock empties only the counts";
    EXPECT_TRUE(snap->lanes.empty());

    st->state.poison();
    auto none = build_snapshot(*st);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "state poisoned");
    SnapshotPush push;
    int sent = 0;
    EXPECT_FALSE(push.pass(*st, [&](std::string_view, std::string_view) { ++sent; }));
    EXPECT_EQ(sent, 0);
}

// The push remembers the last text it tried to send. It calls its sender only when a pass builds a
// different text, always with the event name "snapshot".
TEST(SnapshotPush, SendsOnlyWhenTheTextChanged) {
    TempDir tmp;
    auto st = open_state(tmp);
    ASSERT_TRUE(st);
    {
        auto mem = st->state.lock();
        (*mem)->jobs = {make_job("j1", JobState::Queued)};
    }
    std::vector<std::string> sent;
    auto emit = [&](std::string_view event, std::string_view json) {
        EXPECT_EQ(event, "snapshot");
        sent.emplace_back(json);
    };
    SnapshotPush push;
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_EQ(sent.size(), 1u) << "two unchanged passes send once";
    std::string direct;
    write_snapshot_json(*build_snapshot(*st), direct);
    EXPECT_EQ(sent[0], direct) << "the event carries what a command would answer";

    (*st->state.lock())->jobs.edit()[0].copies = 2;
    // The field changed through edit() reaches the next text, whose copies now read 2.
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_EQ(sent.size(), 2u) << "a changed job field sends once more";
    EXPECT_NE(sent[1].find(R"("copies":2)"), std::string::npos);

    // A send that fails is not repeated for the same text.
    (*st->state.lock())->config_rev = 99;
    // The failing sender throws, yet the pass still returns true and the throw goes no further.
    int attempts = 0;
    auto failing = [&](std::string_view, std::string_view) {
        ++attempts;
        throw std::runtime_error("window gone");
    };
    ASSERT_TRUE(push.pass(*st, failing));
    ASSERT_TRUE(push.pass(*st, failing));
    EXPECT_EQ(attempts, 1);

    // New report entries reach the snapshot through the reports revision.
    ASSERT_TRUE(push.pass(*st, emit));
    // The text that failed above is still the current one, so this pass with the working sender
    // sends nothing and the count stays at 2.
    EXPECT_EQ(sent.size(), 2u);
    {
        auto db = st->db.lock();
        // The entry is dated with today's local day and carries this state's report session id, so
        // once the revision below is raised the next pass sends a third text whose completed count
        // is 1.
        ASSERT_TRUE((**db)->run("INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role) "
                                "VALUES('e','" + st->report_session_id + "','completed',1,?1,0,'main')",
                                local_day(static_cast<std::int64_t>(now_ms()))));
    }
    st->reports_rev.fetch_add(1);
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].find(R"("completed":1,)"), std::string::npos);
}

TEST(SnapshotPush, AtRestSendsNothingUntilSomethingChanges) {
    // A long queue waiting for a printer, two printers, a tablet seen just
    // now and a lane with its pace: the push's passes at rest send nothing,
    // and each change of another part of the record is still sent once.
    TempDir tmp;
    auto st = open_state(tmp);
    ASSERT_TRUE(st);
    const auto now = static_cast<std::int64_t>(now_ms());
    {
        auto mem = st->state.lock();
        // All 300 jobs wait with the same note, which makes the text large while nothing in it
        // moves between passes.
        for (int i = 0; i < 300; ++i) {
            Job j = make_job("w" + std::to_string(i), JobState::WaitingPrinter);
            j.route_note = "Printer utama belum dipilih";
            (*mem)->jobs.push_back(std::move(j));
        }
        (*mem)->roles = {binding(Role::Main, "A", 152, 102), binding(Role::Second, "B", 152, 102)};
        (*mem)->devices.push_back({"tab-1", "Booth", "192.168.1.20", LinkKind::Wifi, false, now});
    }
    add_sheet_duration(**st->lanes.lock(), Role::Main, 21000);
    int sent = 0;
    auto emit = [&](std::string_view, std::string_view) { ++sent; };
    SnapshotPush push;
    ASSERT_TRUE(push.pass(*st, emit));
    ASSERT_EQ(sent, 1);
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(push.pass(*st, emit));
    EXPECT_EQ(sent, 1) << "twenty passes over an unchanged state send nothing";

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // Each change touches a different source of the record: a tablet's last_seen set beyond the
    // online window, a 60000 ms sheet beside the 21000 ms one, the gallery counter, one job's note
    // through edit(), and the warnings. The three passes after each change must send exactly one
    // new text.
    const Change changes[] = {
        {"a tablet no longer seen", [&] { (*st->state.lock())->devices[0].last_seen_ms = now - kDeviceOnlineMs - 1000; }},
        {"a printer's pace", [&] { add_sheet_duration(**st->lanes.lock(), Role::Main, 60000); }},
        {"the gallery", [&] { st->gallery_rev.fetch_add(1); }},
        {"the last job's note", [&] { (*st->state.lock())->jobs.edit().back().route_note = "Menunggu printer"; }},
        {"a warning", [&] { (*st->state.lock())->warnings.emplace_back("Server lokal: tidak dapat dimulai"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const int before = sent;
        c.apply();
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(push.pass(*st, emit));
        EXPECT_EQ(sent, before + 1);
    }
}

// The cached snapshot_json must equal a full build after each kind of change to the queue. The
// last two steps empty the queue and add j2 back, so j2 ends as the only job.
TEST(SnapshotJson, FollowsEveryChangeOfTheQueue) {
    TempDir tmp;
    auto st = open_state(tmp);
    ASSERT_TRUE(st);
    (*st->state.lock())->jobs = {make_job("j4", JobState::Queued), make_job("j3", JobState::Queued),
                                 make_job("j2", JobState::Completed), make_job("j1", JobState::Failed)};
    using Jobs = std::vector<Job>;
    struct Step {
        const char* name;
        std::function<void(Jobs&)> change;
    };
    const Step steps[] = {
        {"nothing", [](Jobs&) {}},
        {"a new job in front", [](Jobs& q) { q.insert(q.begin(), make_job("j5", JobState::Queued)); }},
        {"a job in the middle gone", [](Jobs& q) { q.erase(q.begin() + 2); }},
        {"a field of one job", [](Jobs& q) { q[1].route_note = "Menunggu printer"; }},
        {"two jobs swapped", [](Jobs& q) { std::swap(q[0], q[2]); }},
        {"a job replaced under its id", [](Jobs& q) { q[3] = make_job(q[3].id, JobState::Canceled); }},
        {"the change undone", [](Jobs& q) { q[1].route_note.reset(); }},
        {"the queue emptied", [](Jobs& q) { q.clear(); }},
        {"a job back", [](Jobs& q) { q.push_back(make_job("j2", JobState::Completed)); }},
    };
    for (const auto& step : steps) {
        // Each change goes through edit() on the queue in the state, with the state lock held only
        // for that statement.
        step.change((*st->state.lock())->jobs.edit());
        std::string direct;
        write_snapshot_json(*build_snapshot(*st), direct);
        auto kept = snapshot_json(*st);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, direct) << step.name;
    }
    EXPECT_EQ((*st->job_texts.lock())->by_id.size(), 1u) << "texts of jobs that left are dropped";
}

// A lowercase letter records the full text and the queue, then starts a draft; '-' removes the
// last job; the uppercase letter finishes that draft. In "abA-cBC", a and b start on [x, y], A
// finishes, y leaves and c starts on [x]. B must then still give the [x, y] text, C the [x] text,
// and the cache must end with x alone.
TEST(SnapshotParts, OverlappingBuildsKeepTheCacheWhole) {
    // Three builds side by side (a, b, c start; A, B, C finish) while the
    // last job leaves the queue ('-'). Each build answers the queue as it was
    // when it started, and the cache keeps an entry for every job of the
    // newest build's order.
    const char* const orders[] = {"abA-cBC", "ab-cCBA", "a-bAcBC", "abc-CBA", "a-bBcAC"};
    for (const char* order : orders) {
        SCOPED_TRACE(order);
        TempDir tmp;
        auto st = open_state(tmp);
        ASSERT_TRUE(st);
        (*st->state.lock())->jobs = {make_job("x", JobState::Queued), make_job("y", JobState::Queued)};
        auto direct = [&] { return whole_record(*st); };
        // Keyed by build letter; expected holds the text a full build wrote when that letter's
        // draft started.
        std::map<char, SnapshotDraft> drafts;
        std::map<char, std::string> expected;
        std::vector<std::string> newest_ids;  // the queue as the newest build saw it
        for (const char* step = order; *step; ++step) {
            const char ch = *step;
            if (ch == '-') {
                (*st->state.lock())->jobs.edit().pop_back();
            } else if (std::islower(ch)) {
                expected[ch] = direct();
                newest_ids.clear();
                for (const Job& j : (*st->state.lock())->jobs) newest_ids.push_back(j.id);
                auto draft = start_snapshot(*st);
                ASSERT_TRUE(draft) << draft.error();
                drafts.emplace(ch, std::move(*draft));
            } else {
                const char build = static_cast<char>(std::tolower(ch));
                // Extracts the node so its draft can be moved into finish_snapshot.
                auto node = drafts.extract(build);
                EXPECT_EQ(finish_snapshot(*st, std::move(node.mapped())).text(), expected[build]) << build;
            }
        }
        {
            auto cache = st->job_texts.lock();
            const JobTextCache& c = **cache;
            // The cache's order lists pointers into by_id in queue order, and each entry records
            // its own position.
            ASSERT_EQ(c.order.size(), newest_ids.size());
            for (std::size_t k = 0; k < newest_ids.size(); ++k) {
                auto e = c.by_id.find(newest_ids[k]);
                ASSERT_NE(e, c.by_id.end()) << "the newest build's job " << newest_ids[k] << " keeps its entry";
                EXPECT_EQ(c.order[k], &e->second);
                EXPECT_EQ(e->second.position, k);
            }
        }
        // With all builds finished, a fresh cached build still matches the full one.
        auto again = snapshot_json(*st);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, direct());
        // The next build that looks at the queue drops what older builds
        // filed for the job that left.
        (*st->state.lock())->jobs.edit()[0].route_note = "Menunggu printer";
        // The edit makes the next build walk the queue. After it, by_id holds only x's entry.
        again = snapshot_json(*st);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, direct());
        EXPECT_EQ((*st->job_texts.lock())->by_id.size(), 1u);
    }
}

// Reading a queue (iterating, indexing, its vector view, copying it out) leaves the revision
// alone. Editing, adding, assigning a list or another queue, and being moved from all raise it.
TEST(JobQueue, EveryChangeRaisesTheRevisionAndReadingDoesNot) {
    struct Case {
        const char* name;
        std::function<void(JobQueue&)> use;
        bool raises;
    };
    const Case cases[] = {
        {"iterating", [](JobQueue& q) { for (const Job& j : q) (void)j.id; }, false},
        {"indexing", [](JobQueue& q) { (void)q[1].id; (void)q.front().id; (void)q.back().id; }, false},
        {"as a vector", [](JobQueue& q) { const std::vector<Job>& v = q; (void)v.size(); }, false},
        {"a copy made", [](JobQueue& q) { JobQueue copy = q; (void)copy; }, false},
        {"a job edited", [](JobQueue& q) { q.edit()[1].copies = 3; }, true},
        {"a job added", [](JobQueue& q) { q.push_back(make_job("j3", JobState::Queued)); }, true},
        {"a list assigned", [](JobQueue& q) { q = std::vector<Job>{make_job("j1", JobState::Queued)}; }, true},
        {"a queue moved in", [](JobQueue& q) { q = JobQueue(std::vector<Job>{}); }, true},
        {"a queue copied in", [](JobQueue& q) { const JobQueue other; q = other; }, true},
        {"moved out", [](JobQueue& q) { JobQueue taken = std::move(q); (void)taken; }, true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh two-job queue, so each use is measured from its own starting
        // revision.
        JobQueue q(std::vector<Job>{make_job("j2", JobState::Queued), make_job("j1", JobState::Queued)});
        const auto before = q.revision();
        c.use(q);
        EXPECT_EQ(q.revision() != before, c.raises) << c.name;
    }
}

// snapshot_parts hands out the jobs' list beside the rest of the record, and job_texts' pass
// counter counts how often the queue was walked. A change to the warnings alone leaves that
// counter as it was and gives an equal jobs list, while the text still matches a full build.
TEST(SnapshotParts, AnUnchangedQueueHandsOutTheSameList) {
    TempDir tmp;
    auto st = open_state(tmp);
    ASSERT_TRUE(st);
    (*st->state.lock())->jobs = {make_job("j2", JobState::WaitingPrinter), make_job("j1", JobState::Queued)};
    auto direct = [&] { return whole_record(*st); };
    auto first = snapshot_parts(*st);
    ASSERT_TRUE(first) << first.error();

    // The rest of the record is built again each time; the jobs' list is not.
    const auto walks = (*st->job_texts.lock())->pass;
    (*st->state.lock())->warnings.emplace_back("Server lokal: mati");
    auto second = snapshot_parts(*st);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*st->job_texts.lock())->pass, walks) << "an unchanged queue is not walked";
    EXPECT_EQ(second->jobs, first->jobs);
    EXPECT_EQ(second->text(), direct());

    (*st->state.lock())->jobs.edit()[1].route_note = "Menunggu printer";
    auto third = snapshot_parts(*st);
    ASSERT_TRUE(third) << third.error();
    // The edited job is the second one, so the list differs while the whole text still matches the
    // full build.
    EXPECT_NE(third->jobs, first->jobs);
    EXPECT_EQ(third->text(), direct());
    EXPECT_EQ((*third->jobs)[0], (*first->jobs)[0]) << "the unchanged job keeps its text";
}
