#include "storage/event_dirs.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace kestrova {

std::string db_lock_poisoned() { return "database lock poisoned"; }

namespace {

constexpr std::size_t kMaxFolderChars = 60;

// The statements on `event_dirs` that find or name an event's folder.
constexpr const char* kSelectDir = "SELECT dir FROM event_dirs WHERE event_key=?1";
constexpr const char* kInsertDir = "INSERT INTO event_dirs(event_key, dir, event_name) VALUES (?1, ?2, ?3)";
constexpr const char* kStoredName = "SELECT event_name FROM event_dirs WHERE event_key=?1";
constexpr const char* kMoveDir = "UPDATE event_dirs SET dir=?2 WHERE event_key=?1";
// The first free number, from ?4 on, of a cleaned name ?1 (?2 is "?1 (", ?3
// is "?1 )"): 1 stands for the name itself, n >= 2 for "?1 (n)". Only the
// folders that begin with "?1 (" are read, as a range of the unique index on
// `dir` (every such name sorts between ?2 and ?3), and only the exact form of
// a number counts: "Pesta (02)", "Pesta (3) (2)" and "Pesta (x)" hold no
// number of "Pesta". Nothing here is a pattern, so "%" and "_" in a name are
// plain characters. The numbers taken from ?4 on are distinct: when the
// largest is ?4 - 1 + their count they are ?4 onwards without a gap and the
// next is free; otherwise, in ascending order, the first that differs from
// its place is the first gap.
constexpr const char* kFirstFreeNumber = R"SQL(
WITH taken(n) AS NOT MATERIALIZED (
  SELECT 1 FROM event_dirs WHERE dir = ?1
  UNION ALL
  SELECT n FROM (SELECT dir, CAST(substr(dir, length(?2) + 1) AS INTEGER) AS n FROM event_dirs
                 WHERE dir > ?2 AND dir < ?3)
  WHERE n >= 2 AND substr(dir, length(?2) + 1) = n || ')'
),
above(n) AS NOT MATERIALIZED (SELECT n FROM taken WHERE n >= ?4)
SELECT CASE WHEN COUNT(*) = COALESCE(MAX(n) - ?4 + 1, 0) THEN ?4 + COUNT(*)
            ELSE (SELECT MIN(?4 + place - 1) FROM (SELECT n, row_number() OVER (ORDER BY n) AS place FROM above)
                  WHERE n <> ?4 + place - 1) END
FROM above
)SQL";

// Control characters (C0, DEL, C1) and the bidirectional embedding, override
// and isolate controls: the latter would let a file manager show a name that
// reads differently from what it is.
bool is_dropped_from_folder_name(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_white(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alnum(char32_t c) {
    auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void trim_start_white(std::u32string& s) {
    std::size_t i = 0;
    while (i < s.size() && is_white(s[i])) ++i;
    s.erase(0, i);
}

void trim_end_white(std::u32string& s) {
    while (!s.empty() && is_white(s.back())) s.pop_back();
}

void trim_end_dots_spaces(std::u32string& s) {
    while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
}

bool is_reserved_device_name(const std::u32string& name) {
    std::string stem;
    for (char32_t c : name) {
        if (c == U'.') break;
        if (c >= 0x80) return false;
        char a = static_cast<char>(c);
        stem.push_back(a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a);
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// A stored folder name must still be one plain path component.
bool is_single_component(std::string_view dir) {
    return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string_view::npos &&
           dir.find('\0') == std::string_view::npos;
}

// What stands at a folder's place. Only a real folder is one: a link, even to
// a folder, would file the photos somewhere else than under the photo root.
enum class AtPlace { nothing, folder, other, unknown };

AtPlace at_place(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? AtPlace::folder : AtPlace::other;
    return errno == ENOENT ? AtPlace::nothing : AtPlace::unknown;
}

// The first name for the cleaned name `cleaned` that no row holds and that
// nothing but a folder stands at on disk. A place that cannot be looked at
// counts as free: making the folder there answers the system's reason.
std::expected<std::string, std::string> free_folder_name(Database& d, const std::filesystem::path& photo_root,
                                                         const std::string& cleaned) {
    auto st = d.prepare(kFirstFreeNumber);
    if (!st) return std::unexpected(st.error());
    std::int64_t from = 1;
    for (;;) {
        st->bind(1, cleaned).bind(2, cleaned + " (").bind(3, cleaned + " )").bind(4, from);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        const std::int64_t number = *row ? st->int64(0) : from;
        std::string candidate = number <= 1 ? cleaned : fmt::format("{} ({})", cleaned, number);
        if (at_place(photo_root / candidate) != AtPlace::other) return candidate;
        from = number + 1;
        st->reset();
    }
}

std::expected<void, std::string> copy_beside(const std::filesystem::path& from, const std::filesystem::path& to) {
    static std::atomic<unsigned> counter{0};
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(os_error_text(errno));
    struct stat st {};
    mode_t mode = 0644;
    if (::fstat(in.get(), &st) == 0) mode = st.st_mode & 0777;
    auto temp = to;
    temp += fmt::format(".{}-{}.part", ::getpid(), counter.fetch_add(1));
    // The copy is the only one once the source is gone: on disk before it takes the name.
    auto copied = copy_file_atomic(in.get(), AT_FDCWD, to, temp, {.mode = mode, .sync = true});
    if (!copied) return std::unexpected(os_error_text(copied.error()));
    return {};
}

}  // namespace

std::string clean_event_folder_name(std::string_view event_name) {
    std::u32string s;
    for (char32_t c : utf8_to_u32(event_name)) {
        switch (c) {
            case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
                s.push_back(U'-');
                break;
            default:
                if (!is_dropped_from_folder_name(c)) s.push_back(c);
        }
    }
    trim_start_white(s);
    trim_end_white(s);
    trim_end_dots_spaces(s);
    trim_start_white(s);
    trim_end_white(s);
    if (s.size() > kMaxFolderChars) s.resize(kMaxFolderChars);
    trim_end_white(s);
    trim_end_dots_spaces(s);

    bool any_alnum = false;
    for (char32_t c : s)
        if (is_alnum(c)) {
            any_alnum = true;
            break;
        }
    if (!any_alnum) return kNoEventName;
    if (is_reserved_device_name(s)) s.insert(s.begin(), U'_');
    return u32_to_utf8(s);
}

std::expected<std::optional<std::string>, std::string> recorded_event_dir(Database& d, std::string_view event_key) {
    auto st = d.prepare(kSelectDir);
    if (!st) return std::unexpected(st.error());
    st->bind(1, event_key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return st->text(0);
}

std::expected<std::filesystem::path, std::string> event_dir_path(Database& d, const std::filesystem::path& photo_root,
                                                                 const std::optional<std::string>& event_id,
                                                                 const std::optional<std::string>& event_name) {
    const std::string key = event_id.value_or("");
    const std::string name = event_name.value_or(kNoEventName);

    auto recorded = recorded_event_dir(d, key);
    if (!recorded) return std::unexpected(recorded.error());
    std::string dir = recorded->value_or("");
    if (dir.empty()) {
        auto candidate = free_folder_name(d, photo_root, clean_event_folder_name(name));
        if (!candidate) return std::unexpected(candidate.error());
        auto st = d.prepare(kInsertDir);
        if (!st) return std::unexpected(st.error());
        st->bind(1, key).bind(2, *candidate).bind(3, name);
        if (auto done = st->step(); !done) {
            // Nothing else writes the table while the lock is held: a name the
            // query found free and the table refuses is a fault, not a reason to
            // try more names.
            if ((sqlite3_extended_errcode(d.handle()) & 0xFF) != SQLITE_CONSTRAINT)
                return std::unexpected(done.error());
            return std::unexpected(fmt::format("Folder untuk event \"{}\" tidak dapat dibuat", quoted_excerpt(name)));
        }
        dir = std::move(*candidate);
    }
    if (!is_single_component(dir))
        return std::unexpected(fmt::format("Nama folder event yang tersimpan bukan satu folder: {}", dir));

    if (at_place(photo_root / dir) == AtPlace::other) {
        // The event's folder was replaced by a file or a link (or its name was
        // recorded while one stood there): it moves on to a free name of the
        // name it was first filed under, and what stands there stays as it is.
        std::string first_name = name;
        {
            auto st = d.prepare(kStoredName);
            if (!st) return std::unexpected(st.error());
            st->bind(1, key);
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (*row) first_name = st->text(0);
        }
        auto candidate = free_folder_name(d, photo_root, clean_event_folder_name(first_name));
        if (!candidate) return std::unexpected(candidate.error());
        if (auto moved = d.run(kMoveDir, key, *candidate); !moved) return std::unexpected(moved.error());
        dir = std::move(*candidate);
    }
    return photo_root / dir;
}

std::expected<std::filesystem::path, std::string> ensure_event_dir(Guarded<std::unique_ptr<Database>>& db,
                                                                   const std::filesystem::path& photo_root,
                                                                   const std::optional<std::string>& event_id,
                                                                   const std::optional<std::string>& event_name) {
    auto lock = db.lock();
    if (!lock) return std::unexpected(db_lock_poisoned());
    std::unique_ptr<Database>& conn = **lock;
    if (!conn) return std::unexpected(db_lock_poisoned());
    auto path = event_dir_path(*conn, photo_root, event_id, event_name);
    if (!path) return path;
    std::error_code ec;
    std::filesystem::create_directories(*path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return path;
}

std::string photo_file_name(std::int64_t ms, std::string_view ext) {
    std::int64_t secs = ms / 1000;
    if (ms % 1000 < 0) --secs;  // floor for moments before 1970
    std::string stamp;
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(secs);
    if (localtime_r(&t, &tm) && tm.tm_year >= -1900 && tm.tm_year <= 9999 - 1900) {
        stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        stamp = std::to_string(ms);
    }
    return fmt::format("{}-{}.{}", stamp, uuid_v4().substr(0, 8), ext);
}

std::expected<void, std::string> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (to.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(to.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec));
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    std::string rename_error = os_error_text(errno);
    if (auto copied = copy_beside(from, to); !copied)
        return std::unexpected(fmt::format("{}; menyalin juga gagal: {}", rename_error, copied.error()));
    (void)::unlink(from.c_str());
    return {};
}

}  // namespace kestrova
