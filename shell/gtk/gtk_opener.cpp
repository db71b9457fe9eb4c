#include "gtk_opener.h"

#include <gio/gio.h>

#include <string>

namespace kestrova::gtk {

namespace {

constexpr int kShowItemsTimeoutMs = 8000;

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// A file: URI of an absolute path; never begins with "-", so no program reads it as an option.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
    GErrorText err;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err.error);
    if (!uri) return std::unexpected(err.text());
    std::string out(uri);
    g_free(uri);
    return out;
}

class GioOpener final : public Opener {
public:
    std::expected<void, std::string> open(const std::filesystem::path& folder) override {
        auto uri = file_uri(folder);
        if (!uri) return std::unexpected(uri.error());
        // Started on its own: glib's intermediate child exits at once, so the
        // program is never left unreaped, and its standard input is /dev/null.
        gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("open"), const_cast<gchar*>(uri->c_str()),
                         nullptr};
        GErrorText err;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err.error))
            return std::unexpected(err.text());
        return {};
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
        if (show_items(file)) return {};
        return open(std::filesystem::absolute(file).parent_path());
    }

private:
    // Asks the session's file manager to show the file selected; false when
    // there is no session bus or nothing answers for the interface.
    static bool show_items(const std::filesystem::path& file) {
        auto uri = file_uri(file);
        if (!uri) return false;
        GErrorText err;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
        if (!bus) return false;
        const gchar* uris[] = {uri->c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
            nullptr, &err.error);
        g_object_unref(bus);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace kestrova::gtk
