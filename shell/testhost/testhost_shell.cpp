#include "testhost_shell.h"

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "bridge_js.h"
#include "json/json.h"

namespace kestrova::testhost {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Name of the session cookie that /__login sets to the token; every page and websocket request
// must carry it.
constexpr const char* kCookie = "kestrova_testhost";

// Returns the value of cookie `name` from the Cookie header, or empty when the header or the
// cookie is missing. Pairs are split on ';' and leading spaces are trimmed, and the name must be
// followed directly by '='. So 'a=1; kestrova_testhost=ab' gives 'ab', while a cookie named
// 'kestrova_testhostx' does not match.
std::string cookie_value(const http::request<http::string_body>& req, std::string_view name) {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return {};
    std::string_view all(it->value().data(), it->value().size());
    while (!all.empty()) {
        auto semi = all.find(';');
        std::string_view part = all.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        all.remove_prefix(semi + 1);
    }
    return {};
}

// The same scan over the query part of a target, split on '&': for '/__bridge?label=live&x=1' and
// key 'label' it returns 'live'. The value is returned as written, with no percent-decoding, and
// empty stands for both a missing key and an empty value.
std::string query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=')
            return std::string(part.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

class TestHost;

// One page's websocket: commands in, answers and events out.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    // The socket comes from the HTTP stream that carried the upgrade. The session lives on through
    // the shared_ptr copies held by its pending handlers and by the host's session set.
    BridgeSession(TestHost& host, tcp::socket socket, std::string label)
        : host_(host), ws_(std::move(socket)), label_(std::move(label)) {}
    void start(http::request<http::string_body> req);
    void send(std::string text);
    void close();
    const std::string& label() const { return label_; }

private:
    void read();
    void write_next();
    void on_message(const std::string& text);

    TestHost& host_;
    websocket::stream<tcp::socket> ws_;
    std::string label_;
    beast::flat_buffer buffer_;
    // Messages waiting to be written. The front one is the write in flight, so only one
    // async_write runs at a time on the stream.
    std::deque<std::string> outbox_;
    // True from the accepted handshake until a read fails or close() runs; while it is false,
    // sends only queue.
    bool open_ = false;
};

// Reads one TCP connection's requests one at a time and answers them in order. It ends when a read
// or write fails, when a reply is not keep-alive, or when its socket is handed to a BridgeSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(TestHost& host, tcp::socket socket) : host_(host), stream_(std::move(socket)) {}
    void start() { read(); }

private:
    void read();
    void respond(http::request<http::string_body> req);
    void send(http::response<http::string_body> res);

    TestHost& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // Created anew before each read, so every request starts with a fresh parser and its own body
    // limit.
    std::optional<http::request_parser<http::string_body>> parser_;
};

// The print dialog of the test host: each run takes the next answer the test
// scripted through /__control/panel (a choice, {"cancel":true} or {"error":"..."});
// with none scripted the dialog counts as cancelled.
class ScriptedPrintPanel final : public PrintPanel {
public:
    // Stays empty until a scripted object carries a defaultPrinter string.
    std::optional<std::string> default_printer() override {
        std::lock_guard g(mutex_);
        return default_;
    }
    // Records which printer the dialog was shown for: the current settings' queue, else the given
    // name, else empty. It then pops the oldest scripted answer; with none left it returns an
    // empty optional, which counts as cancelled.
    std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>& current,
                                                               const std::optional<std::string>& printer_name) override {
        std::lock_guard g(mutex_);
        shown_.push_back(current ? current->queue : printer_name.value_or(""));
        if (answers_.empty()) return std::optional<PanelChoice>();
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }
    // Reads one scripted answer; false when the text is not one.
    bool script(std::string_view text) {
        auto v = json::parse(text);
        if (!v || v->type != json::Value::Type::Object) return false;
        // The answer starts as a cancel. An object with a `cancel` key, whatever its value, keeps
        // it a cancel. An `error` string makes it a failure and takes precedence over `cancel`.
        // Any other object becomes a choice built from its fields.
        std::expected<std::optional<PanelChoice>, std::string> answer = std::optional<PanelChoice>();
        auto str = [&](const char* k) -> std::string {
            const json::Value* m = v->find(k);
            return m && m->type == json::Value::Type::String ? m->string : std::string();
        };
        auto num = [&](const char* k, double fallback) -> double {
            const json::Value* m = v->find(k);
            if (!m || !m->is_number()) return fallback;
            auto d = json::get_f64(*m);
            return d ? *d : fallback;
        };
        if (const json::Value* e = v->find("error"); e && e->type == json::Value::Type::String) {
            answer = std::unexpected(e->string);
        } else if (!v->find("cancel")) {
            PanelChoice c;
            c.settings.queue = str("queue");
            // printerName falls back to the queue only when the key is absent; a key that is
            // present but not a string gives an empty name.
            c.settings.printer_name = v->find("printerName") ? str("printerName") : c.settings.queue;
            c.settings.paper_name = str("paperName");
            c.settings.paper_label = str("paperLabel");
            // The defaults are in points: 288 x 432 for the paper, with the printable area
            // covering the whole paper. So a script with only a queue gets a 288 x 432 area at
            // 0,0.
            c.settings.paper_w_pt = num("paperWPt", 288);
            c.settings.paper_h_pt = num("paperHPt", 432);
            c.settings.imageable_x_pt = num("imageableXPt", 0);
            c.settings.imageable_y_pt = num("imageableYPt", 0);
            c.settings.imageable_w_pt = num("imageableWPt", c.settings.paper_w_pt);
            c.settings.imageable_h_pt = num("imageableHPt", c.settings.paper_h_pt);
            c.settings.landscape = str("orientation") == "landscape";
            // The cast truncates toward zero, so a scalePercent of 99.7 becomes 99.
            c.settings.scale_percent = static_cast<std::int32_t>(num("scalePercent", 100));
            c.settings.copies = static_cast<std::int32_t>(num("copies", 1));
            if (const json::Value* id = v->find("printerId"); id && id->type == json::Value::Type::String)
                c.printer_id = id->string;
            answer = std::optional<PanelChoice>(std::move(c));
        }
        std::lock_guard g(mutex_);
        // An object that names a defaultPrinter only sets the default and queues no answer, even
        // when it also describes a choice or an error.
        if (const json::Value* d = v->find("defaultPrinter"); d && d->type == json::Value::Type::String) {
            default_ = d->string;
            return true;
        }
        answers_.push_back(std::move(answer));
        return true;
    }
    // Returns a copy taken under the same lock that run() writes with, so the control log can read
    // it while a dialog is running.
    std::vector<std::string> shown() {
        std::lock_guard g(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::deque<std::expected<std::optional<PanelChoice>, std::string>> answers_;
    std::vector<std::string> shown_;
    std::optional<std::string> default_;
};

// The opener of the test host starts nothing: it tells the host what it was
// asked to show, and the host adds it to the log the tests read.
class LoggingOpener final : public Opener {
public:
    explicit LoggingOpener(std::function<void(std::string)> log) : log_(std::move(log)) {}
    // The path is made absolute against the current directory before it is logged: a relative
    // 'out' logs as 'open:<cwd>/out'. Both methods always report success.
    std::expected<void, std::string> open(const std::filesystem::path& folder) override {
        log_("open:" + std::filesystem::absolute(folder).string());
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
        log_("reveal:" + std::filesystem::absolute(file).string());
        return {};
    }

private:
    std::function<void(std::string)> log_;
};

// The core's file dialogs in the test host: each one logs what was asked and
// takes the next answer of the one dialog queue (shared with the page's open
// dialog), on the host's main thread. A queued JSON string is the chosen
// path, null (or nothing queued) a cancel, {"error":"..."} the dialog
// service's failure. The dialog's own line stays as it was; its title
// follows it on a line of its own: "dialog-title:<title>".
class ScriptedFileDialogs final : public FileDialogs {
public:
    // `ask` logs the lines and answers the next queued text, on the main thread.
    explicit ScriptedFileDialogs(std::function<std::string(std::vector<std::string>)> ask) : ask_(std::move(ask)) {}

    // The request line and the title line are logged together, and the answer comes from the same
    // queue as the page's openDialog messages.
    DialogChoice save(const SaveDialogRequest& request) override {
        return answer(ask_({"dialog:save:" + request.proposed_name, "dialog-title:" + request.title}));
    }
    DialogChoice open(const OpenDialogRequest& request) override {
        return answer(ask_({request.folder ? "dialog:folder:" : "dialog:open:", "dialog-title:" + request.title}));
    }

private:
    // A JSON string is the chosen path, and an object with an `error` string is a failure.
    // Anything else counts as cancel, including 'null', text that does not parse, and an object
    // without `error`.
    static DialogChoice answer(const std::string& text) {
        auto v = json::parse(text);
        if (v && v->type == json::Value::Type::String)
            return std::optional<std::filesystem::path>(std::filesystem::path(v->string));
        if (v && v->type == json::Value::Type::Object) {
            if (const json::Value* e = v->find("error"); e && e->type == json::Value::Type::String)
                return std::unexpected(e->string);
        }
        return std::optional<std::filesystem::path>();
    }

    std::function<std::string(std::vector<std::string>)> ask_;
};

class TestHost final : public Shell {
public:
    // The token is 24 random bytes in lower-case hex, so 48 characters. It serves both as the
    // login query value and as the control header value. The signal set is registered here, before
    // run starts.
    TestHost(const AppContext& ctx, Options options)
        : ctx_(ctx), options_(options), acceptor_(ioc_), signals_(ioc_, SIGTERM, SIGINT, SIGHUP) {
        std::array<std::uint8_t, 24> raw{};
        random_bytes(raw);
        token_ = hex_lower(raw);
    }

    // Uses XDG_DATA_HOME when it is set and not empty, else HOME/.local/share, and appends the
    // app's identifier to either one. It fails only when both variables are unset or empty.
    std::expected<std::filesystem::path, std::string> app_data_dir() override {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg && *xdg) return std::filesystem::path(xdg) / ctx_.identifier;
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected(std::string("folder data pengguna tidak diketahui"));
        return std::filesystem::path(home) / ".local/share" / ctx_.identifier;
    }

    // The calling thread becomes the main thread that run_on_main compares against. run returns 1
    // when the port cannot be opened or when setup fails. Otherwise it returns 0 after the loop
    // has ended and the loop-end and exit hooks have run, in that order.
    int run(ShellHooks hooks) override {
        hooks_ = std::move(hooks);
        main_thread_ = std::this_thread::get_id();
        beast::error_code ec;
        // With port 0 the system picks a port, and the real one is read back after listen to build
        // the origin and the printed URL.
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options_.port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) set_cloexec(acceptor_.native_handle());
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            std::fprintf(stderr, "testhost: cannot listen: %s\n", ec.message().c_str());
            return 1;
        }
        port_ = acceptor_.local_endpoint().port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        accept();
        // Any of the three signals stops the loop, so run still reaches the loop-end and exit
        // hooks.
        signals_.async_wait([this](const beast::error_code&, int) { ioc_.stop(); });

        // The main window exists before any page connects, and before setup runs, so the core can
        // address it at once.
        windows_.insert("main");
        // With --no-state the setup hook is skipped entirely.
        if (options_.manage_state && hooks_.setup) {
            if (auto r = hooks_.setup(); !r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                return 1;
            }
        }
        // The ready line is printed only once the listener is bound and setup has succeeded.
        // std::endl flushes it, so a test reading the pipe sees it at once.
        std::cout << "KESTROVA_TESTHOST " << origin_ << "/__login?token=" << token_ << " " << token_ << std::endl;
        ioc_.run();
        if (hooks_.on_loop_end) hooks_.on_loop_end();
        if (hooks_.on_exit) hooks_.on_exit();
        return 0;
    }

    // The core's events. Its "snapshot" pushes are kept as the latest one
    // and held back while a test's own snapshot stands (see show_test_snapshot).
    void emit(std::string_view event, std::string_view payload_json) override {
        // Callable from any thread: copies of both strings are posted to the loop, so the snapshot
        // bookkeeping and the session set are touched only there.
        net::post(ioc_, [this, event = std::string(event), payload = std::string(payload_json)] {
            if (event == "snapshot") {
                core_snapshot_ = payload;
                if (test_snapshot_stands_) return;
            }
            send_event(event, payload);
        });
    }

    // On the loop thread the work runs inline, because waiting there would block the very loop
    // that must run it. On any other thread the work is posted and the caller blocks until it has
    // run. That is why the work may capture the caller's locals by reference.
    void run_on_main(std::function<void()> work) override {
        if (std::this_thread::get_id() == main_thread_) {
            work();
            return;
        }
        std::promise<void> done;
        net::post(ioc_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The lookup runs on the loop thread, like every window method here, so windows_ is read and
    // written only there.
    bool has_window(std::string_view label) override {
        bool found = false;
        run_on_main([&] { found = windows_.contains(std::string(label)); });
        return found;
    }

    void close_window(std::string_view label) override {
        run_on_main([&] { remove_window(std::string(label)); });
    }

    // The handlers for a label are kept until that window is removed; then they run once and are
    // dropped.
    void on_window_destroyed(std::string_view label, std::function<void()> handler) override {
        run_on_main([&] { destroyed_[std::string(label)].push_back(std::move(handler)); });
    }

    // ---- windows and displays: a window here is its label and its state;
    // its page is whatever browser page connects with that label. ----

    std::expected<void, std::string> build_window(const WindowConfig& cfg) override {
        // Fails when the label already exists. A new window takes its visibility from the config,
        // starts outside fullscreen and has no position.
        std::expected<void, std::string> out;
        run_on_main([&] {
            if (windows_.contains(cfg.label)) {
                out = std::unexpected("jendela " + cfg.label + " sudah ada");
                return;
            }
            windows_.insert(cfg.label);
            window_state_[cfg.label] = WindowState{cfg.visible, false, std::nullopt};
        });
        return out;
    }

    // Closing the live window logs 'live:close' before the removal, which may run destroy handlers
    // and stop the loop.
    std::expected<void, std::string> destroy_window(std::string_view label) override {
        return with_window<void>(label, [&](WindowState&) -> std::expected<void, std::string> {
            if (label == "live") log("live:close");
            remove_window(std::string(label));
            return {};
        });
    }

    std::expected<std::vector<DisplayInfo>, std::string> displays(std::string_view label) override {
        return with_window<std::vector<DisplayInfo>>(
            label, [&](WindowState&) -> std::expected<std::vector<DisplayInfo>, std::string> { return displays_; });
    }

    std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view label) override {
        return with_window<std::optional<DisplayInfo>>(
            label, [&](WindowState& w) -> std::expected<std::optional<DisplayInfo>, std::string> {
                // The main window uses the scripted main display index, and every other window
                // uses the display that holds its position. A window that was never positioned
                // therefore has no display. An index out of range, including -1, gives an empty
                // result rather than an error.
                int index = label == "main" ? main_display_ : display_at(w.position);
                if (index < 0 || index >= static_cast<int>(displays_.size())) return std::optional<DisplayInfo>();
                return std::optional<DisplayInfo>(displays_[static_cast<std::size_t>(index)]);
            });
    }

    std::expected<bool, std::string> is_fullscreen(std::string_view label) override {
        return with_window<bool>(label, [](WindowState& w) -> std::expected<bool, std::string> { return w.fullscreen; });
    }

    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        return with_window<void>(label, [on](WindowState& w) -> std::expected<void, std::string> {
            w.fullscreen = on;
            return {};
        });
    }

    std::expected<void, std::string> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
        return with_window<void>(label, [x, y](WindowState& w) -> std::expected<void, std::string> {
            w.position = std::make_pair(x, y);
            return {};
        });
    }

    std::expected<void, std::string> show_window(std::string_view label) override {
        return with_window<void>(label, [](WindowState& w) -> std::expected<void, std::string> {
            w.visible = true;
            return {};
        });
    }

    // The last step of every opening of the live screen: the log line tells
    // where the window ended up ("-" when it has no place of its own) and
    // whether it covers its display.
    std::expected<void, std::string> focus_window(std::string_view label) override {
        // With displays at x 0..1919 and x 1920..3839, a live window placed at 2000,100 in
        // fullscreen logs 'live:open:1:true'. Without a position it logs 'live:open:-:' followed
        // by its fullscreen state.
        return with_window<void>(label, [&](WindowState& w) -> std::expected<void, std::string> {
            if (label == "live") {
                int index = display_at(w.position);
                log(std::string("live:open:") + (index < 0 ? std::string("-") : std::to_string(index)) + ":" +
                    (w.fullscreen ? "true" : "false"));
            }
            return {};
        });
    }

    std::shared_ptr<PrintPanel> print_panel() override { return panel_; }
    std::shared_ptr<Opener> opener() override { return opener_; }

    std::shared_ptr<FileDialogs> file_dialogs() override { return file_dialogs_; }

    // ---- used by the sessions (main thread) ----

    bool authorised(const http::request<http::string_body>& req) const {
        // The cookie set by /__login must equal the token exactly.
        return cookie_value(req, kCookie) == token_;
    }
    // The control API checks a header instead of the cookie, so a test client can call it without
    // logging in first.
    bool control_authorised(const http::request<http::string_body>& req) const {
        auto it = req.find("X-Kestrova-Token");
        return it != req.end() && std::string_view(it->value().data(), it->value().size()) == token_;
    }
    bool same_origin(const http::request<http::string_body>& req) const {
        auto it = req.find(http::field::origin);
        return it != req.end() && std::string_view(it->value().data(), it->value().size()) == origin_;
    }
    const std::string& token() const { return token_; }
    const AppContext& context() const { return ctx_; }

    // A page that connects is shown in its window; only `main` exists by
    // itself: other windows exist once the core has built them.
    void attach(const std::shared_ptr<BridgeSession>& s) {
        // Called once a handshake completes. A page with the main label that connects after main
        // was removed creates the main window again.
        sessions_.insert(s);
        if (s->label() == "main") windows_.insert(s->label());
    }
    // Called when a read fails or on close(). The session stays alive only as long as handlers
    // still hold it.
    void detach(const std::shared_ptr<BridgeSession>& s) { sessions_.erase(s); }

    // A command that the core's hook does not take gets an immediate failure reply naming the
    // command.
    void invoke(CommandCall call) {
        bool handled = hooks_.commands && hooks_.commands(call);
        if (!handled) call.reply(CommandReply::failure("Command " + call.name + " not found"));
    }

    // Scripted answers of the dialogs, and what the page asked for.
    bool next_confirm() {
        // With no answer scripted, the question is answered no.
        if (confirm_answers_.empty()) return false;
        bool a = confirm_answers_.front();
        confirm_answers_.pop_front();
        return a;
    }
    // Returns 'null', which counts as a cancel, when nothing is queued. The page's openDialog and
    // the core's file dialogs both take their answers from this one queue, always on the loop
    // thread.
    std::string next_dialog() {
        if (dialog_answers_.empty()) return "null";
        std::string a = dialog_answers_.front();
        dialog_answers_.pop_front();
        return a;
    }
    // Any thread: the opener logs from the commands' blocking pool.
    void log(std::string line) {
        // Serialised by log_mutex_, which /__control/log also takes while it reads.
        std::lock_guard g(log_mutex_);
        log_.push_back(std::move(line));
    }
    // Lines that belong together, with no other line between them.
    void log(std::vector<std::string> lines) {
        std::lock_guard g(log_mutex_);
        for (auto& l : lines) log_.push_back(std::move(l));
    }

    // Runs on the loop thread inside HttpSession::respond, after the token header has been
    // checked.
    http::response<http::string_body> control(const http::request<http::string_body>& req, std::string_view path) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        if (path == "/__control/confirm" && req.method() == http::verb::post) {
            // Only the exact body 'true' queues a yes; any other body, including an empty one,
            // queues a no.
            confirm_answers_.push_back(req.body() == "true");
            res.body() = "null";
        } else if (path == "/__control/dialog" && req.method() == http::verb::post) {
            // An empty body queues 'null', a cancel. Any other body is queued as it stands and
            // read as JSON only when a dialog takes it.
            dialog_answers_.push_back(req.body().empty() ? "null" : req.body());
            res.body() = "null";
        } else if (path == "/__control/emit" && req.method() == http::verb::post) {
            std::string event = query_value(req.target(), "event");
            std::string payload = req.body().empty() ? "null" : req.body();
            // Goes through the loop's queue like the core's emits, so it reaches the pages in
            // order with events already posted.
            net::post(ioc_, [this, event = std::move(event), payload = std::move(payload)] { send_event(event, payload); });
            res.body() = "null";
        } else if (path == "/__control/snapshot" && req.method() == http::verb::post) {
            show_test_snapshot(req.body());
            res.body() = "null";
        } else if (path == "/__control/release" && req.method() == http::verb::post) {
            release_test_snapshot();
            res.body() = "null";
        } else if (path == "/__control/close" && req.method() == http::verb::post) {
            // The window manager closing a window.
            remove_window(query_value(req.target(), "label"));
            res.body() = "null";
        } else if (path == "/__control/displays" && req.method() == http::verb::post) {
            // A rejected script answers 400 and leaves the previous displays in place.
            if (!script_displays(req.body())) res.result(http::status::bad_request);
            res.body() = "null";
        } else if (path == "/__control/panel" && req.method() == http::verb::post) {
            if (!panel_->script(req.body())) res.result(http::status::bad_request);
            res.body() = "null";
        } else if (path == "/__control/log" && req.method() == http::verb::get) {
            std::string out;
            json::Writer w(out);
            w.begin_array();
            {
                std::lock_guard g(log_mutex_);
                for (auto& l : log_) w.value(l);
            }
            // The panel lines come after all the other log lines rather than in time order with
            // them: one 'panel:<printer>' line for each time the dialog was shown.
            for (auto& shown : panel_->shown()) w.value("panel:" + shown);
            w.end_array();
            res.body() = out;
        } else {
            res.result(http::status::not_found);
            res.body() = "null";
        }
        return res;
    }

    net::io_context& io() { return ioc_; }

private:
    // One event to every page, in the order the sends are made.
    void send_event(std::string_view event, std::string_view payload_json) {
        // The payload is inserted as raw text, not quoted, so it has to be valid JSON already;
        // only the event name is escaped as a string. Every page gets the same text, queued in its
        // own outbox.
        std::string text = R"({"kind":"event","event":)";
        json::append_string(text, event);
        text += R"(,"payload":)";
        text += payload_json;
        text += "}";
        for (auto& s : sessions_) s->send(text);
    }

    // A test's own snapshot goes to every page as the core's push would, and
    // stands until the test releases it: the core's pushes meanwhile are only
    // kept, so none of them replaces what the test shows and checks.
    void show_test_snapshot(std::string_view payload_json) {
        // Sent at once, like a core push, and every core push after it is held back until the test
        // releases it.
        test_snapshot_stands_ = true;
        send_event("snapshot", payload_json);
    }

    // The pages are the core's again: its latest snapshot goes out at once
    // (the state may not change for a while), and its later pushes as they come.
    void release_test_snapshot() {
        // Releasing when no test snapshot stands does nothing, and nothing is sent if the core has
        // never pushed a snapshot.
        if (!test_snapshot_stands_) return;
        test_snapshot_stands_ = false;
        if (!core_snapshot_.empty()) send_event("snapshot", core_snapshot_);
    }

    struct WindowState {
        bool visible = true;
        bool fullscreen = false;
        std::optional<std::pair<std::int32_t, std::int32_t>> position;
    };

    // Runs fn on the loop thread against the window's state and returns its result, or an error
    // when the label is unknown. window_state_[l] creates a default state (visible, not
    // fullscreen, no position) for a window that exists without build_window, such as main.
    template <class T, class F>
    std::expected<T, std::string> with_window(std::string_view label, F&& fn) {
        std::optional<std::expected<T, std::string>> out;
        run_on_main([&] {
            std::string l(label);
            if (!windows_.contains(l)) {
                out.emplace(std::unexpected("jendela " + l + " tidak ditemukan"));
                return;
            }
            out.emplace(fn(window_state_[l]));
        });
        // out is always set at this point, because run_on_main returns only after the lambda has
        // run.
        return std::move(*out);
    }

    // The display that holds a point, or -1.
    int display_at(const std::optional<std::pair<std::int32_t, std::int32_t>>& p) const {
        // A window without a position is on no display.
        if (!p) return -1;
        for (std::size_t i = 0; i < displays_.size(); ++i) {
            const auto& d = displays_[i];
            // The left and top edges count as inside, the right and bottom edges as outside. The
            // sums are done in 64 bits so that a display placed near the int32 limit cannot
            // overflow. For example, a 1920 x 1080 display at 0,0 holds 1919,1079 but not 1920,0.
            if (p->first >= d.x && p->second >= d.y && p->first < d.x + static_cast<std::int64_t>(d.width) &&
                p->second < d.y + static_cast<std::int64_t>(d.height))
                return static_cast<int>(i);
        }
        return -1;
    }

    // An unknown label is ignored, so closing the same window twice has no further effect. The
    // session set is copied because close() erases from it during the loop. The handlers are moved
    // out and their entry erased before any of them runs, so a handler that registers again for
    // the same label is not run now. Removing the last window stops the loop.
    void remove_window(const std::string& l) {
        if (!windows_.erase(l)) return;
        window_state_.erase(l);
        for (auto& s : std::set(sessions_))
            if (s->label() == l) s->close();
        auto handlers = std::move(destroyed_[l]);
        destroyed_.erase(l);
        for (auto& h : handlers) h();
        if (windows_.empty()) ioc_.stop();
    }

    // Reads {"displays":[{"name","x","y","width","height"}],"main":<index>}.
    bool script_displays(std::string_view text) {
        // The whole list is checked first, and the displays and the main index are replaced only
        // when everything passes, so a rejected script leaves the previous state. A missing x or y
        // counts as 0, and a missing width or height rejects the script. A main that is missing or
        // null becomes -1.
        auto v = json::parse(text);
        if (!v || v->type != json::Value::Type::Object) return false;
        const json::Value* list = v->find("displays");
        if (!list || list->type != json::Value::Type::Array) return false;
        std::vector<DisplayInfo> out;
        for (const auto& item : list->items) {
            if (item.type != json::Value::Type::Object) return false;
            DisplayInfo d;
            if (const json::Value* n = item.find("name"); n && n->type == json::Value::Type::String) d.name = n->string;
            auto i32 = [&](const char* k, std::int32_t& to) {
                const json::Value* m = item.find(k);
                auto r = m ? json::get_i32(*m) : json::Result<std::int32_t>(0);
                if (r) to = *r;
                return r.has_value();
            };
            auto u32 = [&](const char* k, std::uint32_t& to) {
                const json::Value* m = item.find(k);
                if (!m) return false;
                auto r = json::get_u32(*m);
                if (r) to = *r;
                return r.has_value();
            };
            if (!i32("x", d.x) || !i32("y", d.y) || !u32("width", d.width) || !u32("height", d.height)) return false;
            out.push_back(std::move(d));
        }
        int main_index = -1;
        if (const json::Value* m = v->find("main"); m && !m->is_null()) {
            auto r = json::get_i32(*m);
            if (!r) return false;
            main_index = *r;
        }
        displays_ = std::move(out);
        main_display_ = main_index;
        return true;
    }

    // Accepting is armed again after every completion, errors included, until the acceptor is
    // closed. Each accepted socket gets its own HttpSession, which its handlers keep alive.
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                set_cloexec(socket.native_handle());
                // Answers go out at once, not held until the page acknowledges
                // the previous segment (the bridge socket is one of these).
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<HttpSession>(*this, std::move(socket))->start();
            }
            if (acceptor_.is_open()) accept();
        });
    }

    AppContext ctx_;
    Options options_;
    ShellHooks hooks_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    std::thread::id main_thread_;
    std::uint16_t port_ = 0;
    std::string origin_;
    std::string token_;
    std::set<std::shared_ptr<BridgeSession>> sessions_;
    std::string core_snapshot_;          // the core's latest "snapshot" push
    bool test_snapshot_stands_ = false;  // a test's snapshot holds the core's pushes back
    std::set<std::string> windows_;
    std::map<std::string, std::vector<std::function<void()>>> destroyed_;
    std::map<std::string, WindowState> window_state_;
    // One 1920 x 1080 display at 0,0, which holds the main window because main_display_ starts at
    // 0.
    std::vector<DisplayInfo> displays_{DisplayInfo{std::string("Layar Uji"), 0, 0, 1920, 1080}};
    int main_display_ = 0;  // the display that holds the main window; -1: unknown
    std::deque<bool> confirm_answers_;
    std::deque<std::string> dialog_answers_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    // The core gets these through print_panel, opener and file_dialogs, and the control API
    // scripts and reads the same objects.
    std::shared_ptr<ScriptedPrintPanel> panel_ = std::make_shared<ScriptedPrintPanel>();
    std::shared_ptr<LoggingOpener> opener_ =
        std::make_shared<LoggingOpener>([this](std::string line) { log(std::move(line)); });
    // Logging the lines and popping the answer happen together on the loop thread, so no other log
    // line can fall between them. A caller on another thread blocks until both are done.
    std::shared_ptr<ScriptedFileDialogs> file_dialogs_ =
        std::make_shared<ScriptedFileDialogs>([this](std::vector<std::string> lines) {
            std::string answer;
            run_on_main([&] {
                log(std::move(lines));
                answer = next_dialog();
            });
            return answer;
        });
};

// ---- HTTP ----

void HttpSession::read() {
    // The 1 MiB body limit and the 30-second deadline apply to each request. A read error or a
    // timeout just lets the session end.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->respond(self->parser_->release());
    });
}

// The response is kept in a shared_ptr that the handler captures, because async_write needs it
// alive until completion. After an error or a reply that is not keep-alive, the send side is shut
// down and no further read is started.
void HttpSession::send(http::response<http::string_body> res) {
    res.prepare_payload();
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
        if (ec || !shared->keep_alive()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

// /__login and /__control/ are handled before the cookie check, because neither of them carries
// the cookie. Everything else, the websocket included, needs the cookie.
void HttpSession::respond(http::request<http::string_body> req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto plain = [&](http::status status, std::string body) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        return res;
    };

    if (path == "/__login") {
        // A wrong token gets 403. The right one sets the cookie (HttpOnly, SameSite=Strict, for
        // every path) and redirects to /index.html.
        if (query_value(target, "token") != host_.token()) return send(plain(http::status::forbidden, "Forbidden"));
        auto res = plain(http::status::found, "");
        res.set(http::field::set_cookie, std::string(kCookie) + "=" + host_.token() + "; HttpOnly; SameSite=Strict; Path=/");
        res.set(http::field::location, "/index.html");
        return send(std::move(res));
    }
    if (path.starts_with("/__control/")) {
        if (!host_.control_authorised(req)) return send(plain(http::status::forbidden, "Forbidden"));
        auto res = host_.control(req, path);
        res.keep_alive(req.keep_alive());
        return send(std::move(res));
    }
    if (!host_.authorised(req)) return send(plain(http::status::forbidden, "Forbidden"));

    if (websocket::is_upgrade(req)) {
        // Only /__bridge may upgrade, and only from the host's own origin. A label that is missing
        // or empty means main.
        if (path != "/__bridge" || !host_.same_origin(req)) return send(plain(http::status::forbidden, "Forbidden"));
        std::string label = query_value(target, "label");
        if (label.empty()) label = "main";
        // The socket leaves the HTTP stream here and no further HTTP read is started, so this
        // HttpSession ends once its last handler is gone.
        auto session = std::make_shared<BridgeSession>(host_, stream_.release_socket(), label);
        return session->start(std::move(req));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return send(plain(http::status::method_not_allowed, "Method Not Allowed"));

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    // Every file served, the bridge script included, carries the app's content policy.
    res.set("Content-Security-Policy", host_.context().content_security_policy);
    res.set("X-Content-Type-Options", "nosniff");
    if (path == "/__testhost/bridge.js") {
        res.set(http::field::content_type, "text/javascript");
        res.body() = kBridgeScript;
        return send(std::move(res));
    }
    if (path == "/" ) path = "/index.html";
    auto bytes = host_.context().pages.read(path);
    if (!bytes) return send(plain(http::status::not_found, "Not Found"));
    if (path == "/index.html") {
        // The bridge goes first, before any of the page's own scripts.
        auto head = bytes->find("<head>");
        // The tag is inserted right after the first literal '<head>' (6 characters). So for
        // '<head><script src=app.js>' the bridge loads before app.js, and a page with no '<head>'
        // gets no bridge.
        if (head != std::string::npos) bytes->insert(head + 6, "<script src=\"/__testhost/bridge.js\"></script>");
    }
    res.set(http::field::content_type, std::string(content_type_for(path)));
    res.body() = std::move(*bytes);
    send(std::move(res));
}

// ---- websocket ----

void BridgeSession::start(http::request<http::string_body> req) {
    // Uses Beast's suggested server timeouts for the websocket.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        // Marks the session open, joins the host's sessions, starts reading, and writes anything
        // queued before the handshake finished.
        self->open_ = true;
        self->host_.attach(self);
        self->read();
        self->write_next();
    });
}

void BridgeSession::read() {
    // Each complete message is copied out and the buffer emptied before it is handled, then the
    // next read starts. A read error marks the session closed and detaches it from the host.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->open_ = false;
            self->host_.detach(self);
            return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->on_message(text);
        self->read();
    });
}

// A write starts only when this is the only queued message and the session is open. Otherwise the
// running write chain, or the handshake when it completes, picks the message up.
void BridgeSession::send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1 && open_) write_next();
}

void BridgeSession::write_next() {
    if (outbox_.empty() || !open_) return;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // The front is popped only once its write completes, because the buffer points into it;
        // after an error the chain stops.
        self->outbox_.pop_front();
        if (ec) return;
        self->write_next();
    });
}

// Marks the session closed so no new write starts, begins the close handshake, and leaves the
// host's set at once.
void BridgeSession::close() {
    open_ = false;
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    host_.detach(shared_from_this());
}

void BridgeSession::on_message(const std::string& text) {
    auto msg = json::parse(text);
    if (!msg || msg->type != json::Value::Type::Object) return;
    auto field = [&](const char* key) -> std::string {
        const json::Value* v = msg->find(key);
        return v && v->type == json::Value::Type::String ? v->string : std::string();
    };
    const json::Value* idv = msg->find("id");
    // An id that is missing or not an integer becomes 0; the bridge numbers its messages from 1.
    std::int64_t id = idv && idv->type == json::Value::Type::Int ? idv->int_value : 0;
    // Callable from any thread: it builds the reply text at once and posts the send to the loop.
    // The captured session means a reply for a page that has gone still arrives, but it only
    // queues.
    auto answer = [self = shared_from_this(), id](CommandReply r) {
        std::string out;
        json::Writer w(out);
        w.begin_object().member("id", id).member("ok", r.ok);
        if (r.ok) w.member("json", r.json); else w.member("error", r.error);
        w.end_object();
        net::post(self->host_.io(), [self, out = std::move(out)] { self->send(out); });
    };
    std::string kind = field("kind");
    if (kind == "invoke") {
        CommandCall call;
        call.name = field("cmd");
        // Missing or non-string args become '{}', the same default the bridge sends.
        call.args_json = field("args");
        if (call.args_json.empty()) call.args_json = "{}";
        call.window_label = label_;
        call.reply = answer;
        host_.invoke(std::move(call));
    } else if (kind == "alert") {
        host_.log("alert:" + field("message"));
        answer(CommandReply::value("null"));
    } else if (kind == "confirm") {
        // The question's own line stays as it was; the button texts the page
        // named follow it on a line of their own: "confirm-buttons:<no>|<yes>".
        std::vector<std::string> lines{"confirm:" + field("message")};
        // The buttons line is added when either key is present, and a missing text prints as
        // empty, as in 'confirm-buttons:|OK'.
        if (msg->find("yes") || msg->find("no"))
            lines.push_back("confirm-buttons:" + field("no") + "|" + field("yes"));
        host_.log(std::move(lines));
        answer(CommandReply::value(host_.next_confirm() ? "true" : "false"));
    } else if (kind == "language") {
        // The console's language as the page sets it: the host's scripted
        // dialogs have no words of their own to follow it.
        answer(CommandReply::value("null"));
    } else if (kind == "openDialog") {
        // Folder mode needs a JSON boolean true under 'directory'; options that fail to parse mean
        // an open dialog.
        auto options = json::parse(field("options"));
        const json::Value* dir = options ? options->find("directory") : nullptr;
        bool folder = dir && dir->type == json::Value::Type::Bool && dir->boolean;
        host_.log(folder ? "dialog:folder:" : "dialog:open:");
        answer(CommandReply::value(host_.next_dialog()));
    } else {
        answer(CommandReply::failure("unknown bridge message"));
    }
}

}  // namespace

// Always returns a TestHost, which does nothing until run is called.
std::expected<std::unique_ptr<Shell>, std::string> make_testhost_shell(const AppContext& ctx, Options options) {
    return std::unique_ptr<Shell>(new TestHost(ctx, options));
}

}  // namespace kestrova::testhost
