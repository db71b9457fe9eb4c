// The product's file manager opener against a private session bus: a file is
// revealed through a recording FileManager1 service, and without one its
// folder is opened with "gio open" (a recording stand-in first on PATH).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "gtk_opener.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// A log that does not exist yet reads as "", which wait_for_record takes as no line written.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// GLib's file URI with its escaping (the space in "photo 1.jpg" becomes %20), so expectations
// match what the opener sends.
std::string uri_of(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(u);
    g_free(u);
    return out;
}

// A dbus-daemon of our own, with no services to start on demand.
class PrivateBus {
public:
    // The config listens on a socket in `dir` and lets any connection own any name and send
    // anywhere, so the recording service can take the FileManager1 name.
    explicit PrivateBus(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        // In the child, standard output goes into the pipe so that --print-address=1 writes the
        // address there; 127 ends a child whose exec failed.
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config.string()).c_str(), "--nofork",
                   "--print-address=1", nullptr);
            _exit(127);
        }
        close(out[1]);
        // Blocks until the daemon prints its address line; a daemon that never started closes the
        // pipe and leaves the address empty, which the test asserts against.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        address_ = line;
    }
    // The daemon is stopped and waited for, so none outlives the test.
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A FileManager1 service on its own connection and thread, recording the
// URIs it is asked to show.
class RecordingFileManager {
public:
    // The service runs on its own thread with its own main context pushed as thread default, so
    // the connection dispatches calls on that thread's loop; the constructor waits on the promise,
    // which is why `ready` can be captured by reference.
    explicit RecordingFileManager(const std::string& address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] {
            GMainContext* ctx = g_main_context_new();
            g_main_context_push_thread_default(ctx);
            loop_ = g_main_loop_new(ctx, FALSE);
            GError* err = nullptr;
            // A client that authenticates and registers with the bus, as needed before it can ask
            // for a name.
            conn_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
            bool ok = conn_ != nullptr;
            if (ok) {
                static const char* xml =
                    "<node><interface name='org.freedesktop.FileManager1'>"
                    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
                    "<arg type='s' name='startupId' direction='in'/></method></interface></node>";
                info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
                // Only the method-call handler is set; each ShowItems call appends its URIs under
                // the mutex, since shown() reads them from the test's thread, and every call gets
                // an empty reply so the caller's call completes.
                static const GDBusInterfaceVTable vtable = {
                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
                        auto* fm = static_cast<RecordingFileManager*>(self);
                        if (g_strcmp0(method, "ShowItems") == 0) {
                            GVariantIter* it = nullptr;
                            const gchar* startup = nullptr;
                            g_variant_get(params, "(ass)", &it, &startup);
                            const gchar* uri = nullptr;
                            std::lock_guard g(fm->mutex_);
                            while (g_variant_iter_loop(it, "s", &uri)) fm->shown_.push_back(uri);
                            g_variant_iter_free(it);
                        }
                        g_dbus_method_invocation_return_value(inv, nullptr);
                    },
                    nullptr, nullptr, {}};
                // A registration id of 0 means the object could not be exported.
                ok = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info_->interfaces[0],
                                                       &vtable, this, nullptr, nullptr) > 0;
                // Asks the bus for the org.freedesktop.FileManager1 name, so the opener finds this
                // service under it.
                GVariant* r = g_dbus_connection_call_sync(
                    conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                    nullptr, nullptr);
                ok = ok && r != nullptr;
                if (r) g_variant_unref(r);
            }
            if (err) g_error_free(err);
            // Answered before the loop runs; on failure the loop never runs and the thread tears
            // down at once, which is why the destructor quits the loop only when ok_.
            ready.set_value(ok);
            if (ok) g_main_loop_run(loop_);
            if (conn_) g_object_unref(conn_);
            if (info_) g_dbus_node_info_unref(info_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
        });
        ok_ = started.get();
    }
    // g_main_loop_quit is called from the test's thread to end the service thread's loop, then the
    // thread is joined.
    ~RecordingFileManager() {
        if (ok_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    // A copy taken under the lock, so the caller reads it without racing the handler.
    std::vector<std::string> shown() {
        std::lock_guard g(mutex_);
        return shown_;
    }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

}  // namespace

TEST(GioOpener, RevealsThroughTheFileManagerElseOpensTheFolderWithGio) {
    // A folder per process id, cleared first so lines from an earlier run cannot count.
    const fs::path dir = fs::temp_directory_path() / ("kestrova-opener-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // "gio" on PATH records its arguments instead of starting anything.
    const fs::path bin = dir / "bin", record = dir / "gio.log";
    fs::create_directories(bin);
    std::ofstream(bin / "gio") << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << record.string() << "'\necho >> '"
                               << record.string() << "'\n";
    fs::permissions(bin / "gio", fs::perms::owner_all);
    // Put first on PATH so that "gio" found by the opener is the script.
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    const fs::path photo = dir / "Kestrova" / "Pesta" / "photo 1.jpg";
    fs::create_directories(photo.parent_path());
    std::ofstream(photo) << "x";

    PrivateBus bus(dir / "dbus");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // Set before the first session-bus lookup, so GLib's shared session connection goes to the
    // private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // The bus goes away at the end of this test; the process must not go with it.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    g_dbus_connection_set_exit_on_close(session, FALSE);

    auto opener = gtk::make_gio_opener();
    // Waits for gio's lines, up to a bound no machine, however busy, needs.
    auto wait_for_record = [&](std::size_t lines) {
        for (int i = 0; i < 1200; ++i) {
            std::string text = read_all(record);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return read_all(record);
    };

    // Nobody serves FileManager1: the folder that holds the file is opened.
    ASSERT_TRUE(opener->reveal(photo));
    // With no owner of FileManager1, revealing a file opens the folder that holds it.
    EXPECT_EQ(wait_for_record(1), "open|" + uri_of(photo.parent_path()) + "|\n");
    ASSERT_TRUE(opener->open(photo.parent_path().parent_path()));
    EXPECT_EQ(wait_for_record(2), "open|" + uri_of(photo.parent_path()) + "|\nopen|" +
                                      uri_of(photo.parent_path().parent_path()) + "|\n");

    // With a file manager on the bus, the file itself is shown selected.
    {
        // The service lives only in this block; its loop ends before the log is counted below.
        RecordingFileManager fm(bus.address());
        ASSERT_TRUE(fm.ok());
        ASSERT_TRUE(opener->reveal(photo));
        // Exactly one URI, the file's own, not its folder's.
        EXPECT_EQ(fm.shown(), std::vector<std::string>{uri_of(photo)});
    }
    // A pause for a gio call that should not come; the count staying at two lines shows the reveal
    // went through the file manager only.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string after = read_all(record);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << "gio not started again";

    // Dropped before the bus daemon is stopped by PrivateBus's destructor.
    g_object_unref(session);
    fs::remove_all(dir);
}
