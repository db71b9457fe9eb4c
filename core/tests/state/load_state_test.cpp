/*
 * Checks the loaders that read roles, devices and jobs from the database, and that open_app_state
 * runs them at start. The LoadState fixture opens a fresh database in a temporary folder, applies
 * the main schema and moves the connection into an AppState's locked database slot. Its helpers
 * then write rows through that same lock. The tests cover empty tables, the settings blob winning
 * over the JSON's settingsBytes, the exact error text of an unreadable row, and which device rows
 * are left out. They also cover overlong stored text being cut on load while the row keeps it
 * whole, and the ordering and hiding of jobs.
 */
#include "print/cups_backend.h"
#include "state/load_state.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

// A complete geometry object for a 4 by 6 inch borderless sheet (101.6 by 152.4 mm) at 300 dpi, so
// role rows built from it parse.
const std::string kGeometry =
    R"({"sheetWMm":101.6,"sheetHMm":152.4,"printableWMm":101.6,"printableHMm":152.4,"marginXMm":0.0,)"
    R"("marginYMm":0.0,"dpiX":300,"dpiY":300,"borderless":true})";

// Key, object and trailing comma kept together, so role_json can splice either the whole member or
// an empty string; the empty string drops the field and still leaves valid JSON.
const std::string kGeometryMember = R"("geometry":)" + kGeometry + ",";

// Builds role JSON with every field the loader reads. settings_bytes is spliced in as a raw
// number, so a test can make the JSON's count disagree with the stored blob.
std::string role_json(const std::string& role, const std::string& settings_bytes = "7",
                      const std::string& geometry = kGeometryMember) {
    // The geometry sits just before "health". With geometry empty, the text is still well formed
    // but lacks the field, so the parser only notices at the closing brace; that is why the
    // expected error column equals the string's length.
    return R"({"role":")" + role + R"(","deviceName":"Q_)" + role +
           R"(","displayName":"Q","port":"usb://q","driver":"d","driverVersion":"1","settingsBytes":)" +
           settings_bytes + R"(,"scalePercent":100,"copiesInDriver":1,"paperLabel":"4x6",)" + geometry +
           R"("health":{"kind":"ok"},"updatedAtMs":1})";
}

// Minimal job JSON. extra is inserted just before the closing brace, so it must begin with a
// comma, as in the "somethingNew" case.
std::string job_json(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","clientJobId":"c","deviceName":"d","target":"auto","role":"main","state":"completed","copies":1,)"
           R"("sourceW":1,"sourceH":1,"bytes":1,"mime":"image/jpeg","sha256":"s","frameWMm":100,"frameHMm":150,)"
           R"("outputIntent":"print","warnings":[],"createdAtMs":1)" +
           extra + R"(})";
}

// An application state over a fresh database with the full schema.
class LoadState : public ::testing::Test {
protected:
    // ASSERT inside SetUp ends the test before any body runs if the database cannot be opened or
    // the schema fails.
    void SetUp() override {
        auto db = Database::open(tmp / "assistant.sqlite3");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(run_main_schema(**db));
        **state.db.lock() = std::move(*db);
    }

    // Binds the arguments in order to ?1, ?2 and so on, and fails the test with the database's own
    // error text.
    template <class... Args>
    void sql(const std::string& text, const Args&... args) {
        auto db = state.db.lock();
        auto r = (**db)->run(text, args...);
        ASSERT_TRUE(r) << r.error();
    }

    // The role key is stored JSON-quoted, so "main" goes in as "\"main\"". Without a blob, the
    // settings column gets text, which is how the column-type error case is produced.
    void add_role(const std::string& role, const std::string& json, std::optional<std::string> blob) {
        auto db = state.db.lock();
        auto st = (**db)->prepare("INSERT INTO roles(role, json, settings) VALUES(?1, ?2, ?3)");
        ASSERT_TRUE(st);
        st->bind(1, "\"" + role + "\"").bind(2, json);
        if (blob) {
            st->bind_blob(3, *blob);
        } else {
            st->bind(3, "as text");
        }
        ASSERT_TRUE(st->run());
    }

    // Every job goes under device 'dev', with client_job_id equal to the id and the path
    // "/photos/<id>.jpg". updated is the value the load sorts by, and hidden fills queue_hidden.
    void add_job(const std::string& id, const std::string& json, std::int64_t updated, int hidden = 0) {
        sql("INSERT INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms, queue_hidden) "
            "VALUES(?1, 'dev', ?1, ?2, ?3, ?4, ?5)",
            id, json, "/photos/" + id + ".jpg", updated, hidden);
    }

    // state is declared after tmp, so it is destroyed first and lets go of the database before the
    // folder object goes.
    TempDir tmp;
    AppState state;
};

}  // namespace

// Empty tables give successful empty lists, not errors, and an unknown job id gives a successful
// nullopt.
TEST_F(LoadState, EmptyTablesGiveEmptyLists) {
    EXPECT_TRUE(load_roles(state).value().empty());
    EXPECT_TRUE(load_devices(state).value().empty());
    EXPECT_TRUE(load_jobs(state).value().empty());
    EXPECT_EQ(load_job_row(state, "nope").value(), std::nullopt);
}

// The main role's JSON claims 99 settings bytes but its blob is empty, so 0 is loaded. The second
// role's blob holds three bytes starting with a zero byte, hence the length-taking string
// constructor.
TEST_F(LoadState, RolesTakeTheirSettingsFromTheBlob) {
    add_role("main", role_json("main", "99"), std::string());
    add_role("second", role_json("second", "0"), std::string("\x00\x01\x02", 3));
    auto roles = load_roles(state);
    ASSERT_TRUE(roles) << roles.error();
    ASSERT_EQ(roles->size(), 2u);
    for (const auto& b : *roles) {
        if (b.role == Role::Main) {
            EXPECT_EQ(b.settings_bytes, 0u) << "the blob decides, not the JSON";
            EXPECT_TRUE(b.settings.empty());
        } else {
            EXPECT_EQ(b.settings_bytes, 3u);
            EXPECT_EQ(b.settings, std::string("\x00\x01\x02", 3));
        }
    }
}

// Each case stores one broken main row next to a valid second role, showing that a single bad row
// fails the whole load with that row's exact message.
TEST_F(LoadState, AnUnreadableRoleRowFailsTheLoad) {
    struct Case {
        std::string json;
        bool blob;
        std::string error;
    };
    // Without the geometry member, the error column is the full JSON length, since the parser
    // reports the missing field at the final brace.
    std::string no_geometry = role_json("main", "7", "");
    const Case cases[] = {
        {role_json("main"), false, "Invalid column type Text at index: 1, name: settings"},
        {no_geometry, true, "missing field `geometry` at line 1 column " + std::to_string(no_geometry.size())},
        {"{", true, "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM roles");
        // A true blob flag stores an empty blob. False stores text instead, which gives the
        // column-type case at index 1.
        add_role("main", c.json, c.blob ? std::optional<std::string>("") : std::nullopt);
        add_role("second", role_json("second"), std::string("x"));
        auto roles = load_roles(state);
        ASSERT_FALSE(roles) << c.json;
        EXPECT_EQ(roles.error(), c.error);
    }
}

// Five rows: a and b are live, c has revoked_at_ms set, and the last two use ids the loader
// refuses. Their link columns hold a quoted word, a bare word, and further quoted words.
TEST_F(LoadState, DevicesNotRevokedWithTheirLinkOrWifi) {
    sql("INSERT INTO devices(device_id, name, token_hash, last_ip, link, last_seen_ms, revoked_at_ms) VALUES"
        "('a', 'Tab A', 'h', '10.0.0.2', '\"ethernet\"', 100, NULL),"
        "('b', 'Tab B', 'h', '10.0.0.3', 'ethernet', 200, NULL),"
        "('c', 'Tab C', 'h', '10.0.0.4', '\"virtual\"', 300, 5),"
        "('gallery-reprint', 'Old', 'h', '10.0.0.5', '\"wifi\"', 400, NULL),"
        "('copy-split', 'Old', 'h', '10.0.0.6', '\"wifi\"', 500, NULL)");
    auto devices = load_devices(state);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 2u) << "neither the revoked tablet nor a row under the assistant's own ids is loaded";
    for (const auto& d : *devices) {
        // Loaded devices always start offline, whatever their last_seen_ms.
        EXPECT_FALSE(d.online);
        if (d.device_id == "a") {
            EXPECT_EQ(d.link, LinkKind::Ethernet);
            EXPECT_EQ(d.name, "Tab A");
            EXPECT_EQ(d.last_ip, "10.0.0.2");
            EXPECT_EQ(d.last_seen_ms, 100);
        } else {
            EXPECT_EQ(d.device_id, "b");
            // The bare word ethernet does not parse as the quoted JSON text, and the device ends
            // up with the Wifi link.
            EXPECT_EQ(d.link, LinkKind::Wifi) << "a bare word is not the quoted text";
        }
    }

    // Text in an integer column fails the whole device load, with the column's index and name in
    // the message.
    sql("UPDATE devices SET last_seen_ms='yesterday' WHERE device_id='a'");
    EXPECT_EQ(load_devices(state).error(), "Invalid column type Text at index: 4, name: last_seen_ms");
}

// A name stored before registration bounded names would otherwise go
// into every snapshot whole.
TEST_F(LoadState, AnOverlongStoredNameIsCutWhenLoadedAndTheRowKeepsIt) {
    // Each copy of é takes two bytes in UTF-8, so repeat(100) is 100 characters and 200 bytes.
    auto repeat = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
        return s;
    };
    sql("INSERT INTO devices(device_id, name, token_hash, last_ip, link, last_seen_ms, revoked_at_ms) "
        "VALUES('long', ?1, 'h', '10.0.0.2', '\"wifi\"', 100, NULL), ('edge', ?2, 'h', '10.0.0.3', '\"wifi\"', 100, NULL)",
        repeat(150'000), repeat(100));
    auto devices = load_devices(state);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 2u);
    // Both the 150000-copy name and the 100-copy name load as the 100-copy text, so the boundary
    // length is kept whole and anything longer is cut to it.
    for (const auto& d : *devices) EXPECT_EQ(d.name, repeat(100)) << d.device_id;
    auto db = state.db.lock();
    auto st = (**db)->prepare("SELECT length(name) FROM devices WHERE device_id='long'");
    ASSERT_TRUE(st && st->step().value_or(false));
    // SQLite's length() counts characters in text, so 150000 shows the stored row was not
    // shortened.
    EXPECT_EQ(st->int64(0), 150'000);
}

// The same for the texts a tablet gave a job, each to its own limit; the
// lookup of one row, which a reprint copies, reads it as stored.
TEST_F(LoadState, OverlongStoredJobTextsAreCutWhenLoadedAndTheRowKeepsThem) {
    auto repeat = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
        return s;
    };
    // Job JSON whose clientJobId, deviceName, eventId, eventName, outputIntent and sender layout
    // are the given numbers of é.
    auto texts = [&](std::size_t client, std::size_t device, std::size_t event_id, std::size_t event_name,
                     std::size_t intent, std::size_t layout) {
        return R"({"id":"j","clientJobId":")" + repeat(client) + R"(","deviceName":")" + repeat(device) +
               R"(","target":"auto","role":"main","state":"completed","copies":1,"sourceW":1,"sourceH":1,"bytes":1,)"
               R"("mime":"image/jpeg","sha256":"s","frameWMm":100,"frameHMm":150,"outputIntent":")" +
               repeat(intent) + R"(","eventId":")" + repeat(event_id) + R"(","eventName":")" + repeat(event_name) +
               R"(","warnings":[],"createdAtMs":1,"sender":{"layout":")" + repeat(layout) +
               R"(","bleedMm":null,"offsetXMm":null,"offsetYMm":null}})";
    };
    // The lengths each field keeps whole. The long row goes past every one of them, some by a
    // single copy (eventId 129, outputIntent 65), and both rows must load equal to this JSON, so
    // each field is cut to exactly its own limit.
    const std::string at_limits = texts(128, 100, 128, 200, 64, 64);
    add_job("long", texts(40'000, 150'000, 129, 20'000, 65, 1'000), 200);
    add_job("edge", at_limits, 100);
    auto jobs = load_jobs(state);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 2u);
    for (const Job& j : *jobs) {
        Job want = job_from_json(at_limits).value();
        // Only the path and the fallback sender name differ between the two loaded rows and the
        // parsed at_limits job.
        want.file_path = j.file_path;
        want.sender_name = "Tablet";  // a row without a sender name, of no paired tablet
        EXPECT_TRUE(j == want) << j.file_path << ": " << j.device_name.size() << " bytes of device name";
    }
    auto row = load_job_row(state, "long");
    ASSERT_TRUE(row && *row);
    // The single-row lookup reads the JSON as stored: 150000 copies of é are 300000 bytes of
    // device name.
    EXPECT_EQ((*row)->first.device_name.size(), 300'000u);
    auto db = state.db.lock();
    auto st = (**db)->prepare("SELECT length(json) FROM jobs WHERE id='long'");
    ASSERT_TRUE(st && st->step().value_or(false));
    // 150000 + 40000 + 20000 characters from three fields alone already reach 210000, so the
    // stored JSON is still whole.
    EXPECT_GT(st->int64(0), 210'000);
}

// Jobs sort by updated_at_ms, newest first: new (300) comes before old (100). gone (500) would be
// first but is hidden from the queue, and the unknown "somethingNew" member is ignored.
TEST_F(LoadState, JobsNewestFirstWithTheirPathAndHiddenOnesLeftOut) {
    add_job("old", job_json("old"), 100);
    add_job("new", job_json("new", R"(,"somethingNew":{"a":[1,2]})"), 300);
    add_job("gone", job_json("gone"), 500, 1);
    auto jobs = load_jobs(state);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_EQ((*jobs)[0].id, "new");
    EXPECT_EQ((*jobs)[0].file_path, "/photos/new.jpg");
    EXPECT_EQ((*jobs)[1].id, "old");

    // The single-row lookup ignores queue_hidden. It returns the job together with the row's file
    // path as a second value.
    auto row = load_job_row(state, "gone");
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error());
    EXPECT_EQ((*row)->first.id, "gone");
    EXPECT_EQ((*row)->first.file_path, "/photos/gone.jpg");
    EXPECT_EQ((*row)->second, "/photos/gone.jpg");

    // One row without `createdAtMs` fails the whole load, and the lookup of that row.
    std::string broken = job_json("broken");
    // The JSON is cut just before createdAtMs and closed again, so the parser reaches the end
    // before it misses the field; the error column is therefore the string's length.
    broken = broken.substr(0, broken.find(R"(,"createdAtMs")")) + "}";
    add_job("broken", broken, 200);
    std::string error = "missing field `createdAtMs` at line 1 column " + std::to_string(broken.size());
    // The broken row, at 200, sorts between the others, yet it still fails the whole list load.
    EXPECT_EQ(load_jobs(state).error(), error);
    EXPECT_EQ(load_job_row(state, "broken").error(), error);
}

TEST_F(LoadState, PoisonedDatabaseLockIsReported) {
    // Once the lock is poisoned, every loader returns the same fixed message instead of reading.
    state.db.poison();
    EXPECT_EQ(load_roles(state).error(), "database lock poisoned");
    EXPECT_EQ(load_devices(state).error(), "database lock poisoned");
    EXPECT_EQ(load_jobs(state).error(), "database lock poisoned");
    EXPECT_EQ(load_job_row(state, "x").error(), "database lock poisoned");
}

// Three starts on one data folder. The first writes a role with a one-byte blob and a job; the
// second sees both in memory and then turns the job's JSON into an array; the third must refuse to
// start. Each block drops its state before the next open.
TEST(OpenAppStateLoading, StoredStateIsLoadedAndABadRowStopsStartUp) {
    TempDir tmp;
    {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        auto db = (*st)->db.lock();
        // The role key is written JSON-quoted, as add_role does, and x'00' is a one-byte blob,
        // hence settings_bytes 1 after the reload.
        ASSERT_TRUE((**db)->run("INSERT INTO roles(role, json, settings) VALUES('\"main\"', ?1, x'00')", role_json("main")));
        ASSERT_TRUE((**db)->run("INSERT INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms) "
                                "VALUES('j', 'd', 'c', ?1, '/p.jpg', 1)",
                                job_json("j")));
    }
    {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        auto mem = (*st)->state.lock();
        ASSERT_EQ((*mem)->roles.size(), 1u);
        EXPECT_EQ((*mem)->roles[0].settings_bytes, 1u);
        ASSERT_EQ((*mem)->jobs.size(), 1u);
        EXPECT_EQ((*mem)->jobs[0].file_path, "/p.jpg");
        auto db = (*st)->db.lock();
        // A JSON array where a job object is expected; the next start reports it as a sequence at
        // column 1.
        ASSERT_TRUE((**db)->run("UPDATE jobs SET json='[]'"));
    }
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "invalid type: sequence, expected struct Job at line 1 column 1");
}
