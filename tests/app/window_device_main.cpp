// One signed-in device in its own process whose sends, edits and new chats go through the
// window's own ChatBackend on an offscreen Qt application, driven line by line for the
// multi-process tests. Receiving is one cycle of the device's sync loop, after which the
// window's lists are read again as after the loop's progress.
//
//   quorvel_test_window_device
//
// The data directory comes from LOCALAPPDATA, the server address from QUORVEL_SERVER_URL and
// its certificate authority from SSL_CERT_FILE. The session and the pickle key live in the
// Secret Service of the process's D-Bus session, so a restarted process finds them as the
// application does.
//
// Commands, one per line on standard input; each answer ends with a line "ok ..." or
// "error <text>", data lines before it:
//   login <user id> <device id> <access token> <refresh token> <display name>
//   activate <invite> <display name>   signs in through the window with an invite; the
//                                   window's own sync loop then runs (its first cycle is
//                                   awaited): do not use "sync" on such a device -> ok <device id>
//   direct <peer device id>                     -> ok <conversation id>
//   group <member device ids, comma-separated> <title>   -> ok <conversation id>
//   send <conversation> <text>                  -> ok <event id> <status>
//   start <conversation> <text>     the send starts; answered once the window shows it
//                                   pending (the result is not awaited) -> ok <event id>
//   finish                 waits for the window's running action to end -> ok <status>
//   edit <conversation> <event id> <text>       -> ok <status>
//   sync                                        -> status <line>..., ok
//   dump <conversation>   -> row <event id> <sender device> <kind> <edited> <pending> <text>
//   quit
//
// Calls, with the window's Qt events running between commands:
//   watch        from now on every change of a call property or the status line is printed
//                as it happens: "event <property> <value>" (booleans as 0 or 1)
//   select <conversation>          selects it as a click in the list does
//   rows         the selected conversation's loaded window as the window shows it
//                -> wrow <index> <own> <kind> <event id>
//   call         toggle_call (starts a call, or hangs up while one runs)
//   answer       answer_incoming_call      answer_row <index>   answer_call(index)
//   reject       reject_incoming_call      mute                 toggle_call_mute
//   dismiss      dismiss_call_feedback     visible <0|1>        set_app_visible
//   props        -> prop <property> <value> for each call property and the status line
// While call_active holds, refresh_call_state runs every 400 ms as the window's timer does.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/calls/calls_internal.hpp"
#include "backend/core/data_dir.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "chat_backend.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "status_lines.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using namespace std::chrono_literals;

const char* const kSyncIdle = "E2EE-синхронизация активна";

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// The rest of the line after `count` space-separated words.
std::string tail_after(const std::string& line, int count) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = line.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    return line.substr(at);
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Runs the GUI thread's events until `done` holds; false after a long guard.
template <class Pred>
bool pump_until(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A command runs inside the delivery of a posted event (LineInbox below). An event
        // posted before that delivery began, and queued behind it, is not announced to this
        // nested loop again: a worker's result would wait until the command gave up. Posted
        // events are therefore also delivered here directly.
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WindowDevice {
  public:
    // The window as the application starts it: its state from the data directory and the
    // Secret Service.
    void open_window() {
        poll_.stop();
        window_.reset();
        QCoreApplication::processEvents();
        window_ = std::make_unique<ChatBackend>();
        connect_call_signals();
    }

    Status login(const std::vector<std::string>& words, const std::string& line) {
        if (words.size() < 6) return Error("login needs five arguments");
        auto user = Uuid::parse(words[1]);
        auto device = Uuid::parse(words[2]);
        if (!user || !device) return Error("login: malformed id");
        auto store = this->store();
        if (!store) return std::move(store).error();
        if (auto s = store::save_local_account(*store, {*user, *device, tail_after(line, 5)}); !s)
            return s;
        api::StoredSession session;
        session.version = 1;
        session.access_token = words[3];
        session.refresh_token = words[4];
        if (auto s = api::save_stored_session(session); !s) return s;
        open_window();
        if (!window_->activated()) return Error("the window did not find the session");
        return {};
    }

    Result<std::string> activate(const std::string& invite, const std::string& name) {
        window_->activate(qstring_from_utf8(invite), qstring_from_utf8(name));
        auto status = finish();
        if (!status) return std::move(status).error();
        if (!window_->activated()) return Error(*status);
        if (!pump_until([&] { return utf8_from_qstring(window_->status()) == kSyncIdle; }))
            return Error("sync did not start: " + utf8_from_qstring(window_->status()));
        return utf8_from_qstring(window_->device_id());
    }

    Result<std::string> create(bool group, const std::string& ids, const std::string& title) {
        if (group) {
            window_->create_group(qstring_from_utf8(ids), qstring_from_utf8(title));
        } else {
            window_->create_direct(qstring_from_utf8(ids), qstring_from_utf8(title));
        }
        auto status = finish();
        if (!status) return std::move(status).error();
        if (*status != (group ? "Защищённая группа создана" : "Прямой чат создан"))
            return Error(*status);
        const auto& selected = backend_state(*window_).selected_conversation;
        if (!selected) return Error("no conversation selected after creation");
        return selected->to_string();
    }

    // Starts a send from the window; the event id of the row it adds.
    Result<std::string> start_send(const std::string& conversation, const std::string& text) {
        if (auto s = select(conversation); !s) return std::move(s).error();
        const int before = window_->message_count();
        window_->send_message(qstring_from_utf8(text));
        if (!window_->busy()) return Error(utf8_from_qstring(window_->status()));
        if (!pump_until([&] { return window_->message_count() > before || !window_->busy(); }))
            return Error("the send neither showed its message nor ended");
        if (window_->message_count() <= before) return Error(utf8_from_qstring(window_->status()));
        const int last = window_->message_count() - 1;
        if (!window_->message_is_own(last)) return Error("the newest row is not this device's");
        return utf8_from_qstring(window_->message_event_id(last));
    }

    Result<std::string> send(const std::string& conversation, const std::string& text) {
        auto event = start_send(conversation, text);
        if (!event) return event;
        auto status = finish();
        if (!status) return std::move(status).error();
        return *event + " " + *status;
    }

    Result<std::string> edit(const std::string& conversation, const std::string& event,
                             const std::string& text) {
        if (auto s = select(conversation); !s) return std::move(s).error();
        window_->edit_message_by_id(qstring_from_utf8(event), qstring_from_utf8(text));
        if (!window_->busy()) return Error(utf8_from_qstring(window_->status()));
        return finish();
    }

    Result<std::vector<std::string>> sync_once() {
        auto account = local_account();
        if (!account) return std::move(account).error();
        auto key = secret_store::load_or_create_pickle_key();
        if (!key) return std::move(key).error();
        sync::SyncInputs in;
        in.store_path = store_path();
        in.base_url = utf8_from_qstring(qEnvironmentVariable("QUORVEL_SERVER_URL"));
        in.device_id = account->device_id;
        in.e2ee_store_key = *key;
        in.app_visible = std::make_shared<std::atomic<bool>>(true);
        sync::SyncOptions options;
        options.start_realtime = false;
        sync::testing::StatusLines sink;
        boost::asio::io_context io;
        boost::asio::co_spawn(io,
                              sync::run_sync_loop(in, sink, sync::default_sync_services(), options),
                              [&io](std::exception_ptr e) {
                                  io.stop();
                                  if (e) std::rethrow_exception(e);
                              });
        io.run();
        // What the loop stored reaches the window's lists.
        refresh_views(*window_);
        return sink.lines;
    }

    Result<std::vector<std::string>> dump(const std::string& conversation) {
        auto id = Uuid::parse(conversation);
        if (!id) return Error("dump needs a conversation id");
        auto account = local_account();
        if (!account) return std::move(account).error();
        auto store = this->store();
        if (!store) return std::move(store).error();
        auto rows = store::load_message_page(*store, *id, account->device_id, 10'000);
        if (!rows) return std::move(rows).error();
        std::vector<std::string> lines;
        for (const auto& row : *rows) {
            std::ostringstream line;
            line << "row " << row.client_event_id.to_string() << ' '
                 << row.sender_device_id.to_string() << ' ' << row.content_kind << ' '
                 << (row.is_edited ? 1 : 0) << ' ' << (row.is_pending ? 1 : 0) << ' '
                 << one_line(row.text);
            lines.push_back(line.str());
        }
        return lines;
    }

    void close() {
        // A send still running ends before the window goes.
        pump_until([&] { return !window_ || !window_->busy(); });
        window_.reset();
        QCoreApplication::processEvents();
    }

    // Runs the window's events until the running action ends; its final status.
    Result<std::string> finish() {
        if (!pump_until([&] { return !window_->busy(); }))
            return Error("the window stayed busy: " + utf8_from_qstring(window_->status()));
        return utf8_from_qstring(window_->status());
    }

    ChatBackend& window() { return *window_; }

    void watch() { watching_ = true; }

    Status select_conversation(const std::string& conversation) { return select(conversation); }

    std::vector<std::string> window_rows() const {
        std::vector<std::string> lines;
        const auto& rows = backend_state(*window_).messages;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::ostringstream line;
            line << "wrow " << i << ' ' << (rows[i].is_own ? 1 : 0) << ' ' << rows[i].content_kind
                 << ' ' << rows[i].client_event_id.to_string();
            lines.push_back(line.str());
        }
        return lines;
    }

    std::vector<std::pair<std::string, std::string>> call_properties() const {
        const ChatBackend& w = *window_;
        const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
        return {{"call_active", flag(w.call_active())},
                {"call_muted", flag(w.call_muted())},
                {"call_peer_speaking", flag(w.call_peer_speaking())},
                {"call_peer_muted", flag(w.call_peer_muted())},
                {"incoming_call", flag(w.incoming_call())},
                {"call_state", utf8_from_qstring(w.call_state())},
                {"call_phase", utf8_from_qstring(w.call_phase())},
                {"call_detail", utf8_from_qstring(w.call_detail())},
                {"status", utf8_from_qstring(w.status())}};
    }

  private:
    // Prints each change of a call property (once "watch" asked for it) and runs the
    // window's call poll while a call is active, as its timer does.
    void connect_call_signals() {
        ChatBackend* w = window_.get();
        const auto print = [this](const char* name, std::function<std::string()> value) {
            return [this, name, value = std::move(value)] {
                if (watching_) say(std::string("event ") + name + ' ' + one_line(value()));
            };
        };
        const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
        QObject::connect(w, &ChatBackend::call_activeChanged, w,
                         print("call_active", [w, flag] { return flag(w->call_active()); }));
        QObject::connect(w, &ChatBackend::call_mutedChanged, w,
                         print("call_muted", [w, flag] { return flag(w->call_muted()); }));
        QObject::connect(
            w, &ChatBackend::call_peer_speakingChanged, w,
            print("call_peer_speaking", [w, flag] { return flag(w->call_peer_speaking()); }));
        QObject::connect(
            w, &ChatBackend::call_peer_mutedChanged, w,
            print("call_peer_muted", [w, flag] { return flag(w->call_peer_muted()); }));
        QObject::connect(w, &ChatBackend::incoming_callChanged, w,
                         print("incoming_call", [w, flag] { return flag(w->incoming_call()); }));
        QObject::connect(w, &ChatBackend::call_stateChanged, w,
                         print("call_state", [w] { return utf8_from_qstring(w->call_state()); }));
        QObject::connect(w, &ChatBackend::call_phaseChanged, w,
                         print("call_phase", [w] { return utf8_from_qstring(w->call_phase()); }));
        QObject::connect(w, &ChatBackend::call_detailChanged, w,
                         print("call_detail", [w] { return utf8_from_qstring(w->call_detail()); }));
        QObject::connect(w, &ChatBackend::statusChanged, w,
                         print("status", [w] { return utf8_from_qstring(w->status()); }));
        QObject::connect(w, &ChatBackend::call_activeChanged, w, [this, w] {
            if (w->call_active()) {
                poll_.start();
            } else {
                poll_.stop();
            }
        });
        poll_.setInterval(400);
        poll_.callOnTimeout(w, [w] { w->refresh_call_state(); });
    }

    std::string store_path() const {
        const auto& path = backend_state(*window_).store_path;
        return path ? path->string() : std::string();
    }

    Result<store::ClientStore> store() const {
        auto path = store_path();
        if (path.empty()) return Error("the window has no local database");
        return store::open_client_store(path);
    }

    Result<store::LocalAccount> local_account() const {
        auto store = this->store();
        if (!store) return std::move(store).error();
        auto account = store::load_local_account(*store);
        if (!account) return std::move(account).error();
        if (!*account) return Error("not signed in");
        return **account;
    }

    // Selects the conversation in the window's list, as a click on it does. A window whose
    // own sync loop runs lists a conversation once the loop's results have been applied.
    Status select(const std::string& conversation) {
        const QString wanted = qstring_from_utf8(conversation);
        const auto listed = [&] {
            for (int i = 0; i < window_->conversation_count(); ++i) {
                if (window_->conversation_id_at(i) == wanted) return true;
            }
            return false;
        };
        if (backend_state(*window_).sync_started) pump_until(listed);
        for (int i = 0; i < window_->conversation_count(); ++i) {
            if (window_->conversation_id_at(i) == wanted) {
                window_->select_conversation(i);
                pump_until([&] { return !window_->busy(); });
                const auto& selected = backend_state(*window_).selected_conversation;
                if (!selected || selected->to_string() != conversation)
                    return Error("the conversation did not become the selected one");
                return {};
            }
        }
        return Error("the window does not list conversation " + conversation);
    }

    std::unique_ptr<ChatBackend> window_;
    QTimer poll_;
    bool watching_ = false;
};

template <class T>
void answer(const Result<T>& result, const std::string& ok_text) {
    if (result) {
        say("ok" + (ok_text.empty() ? "" : " " + ok_text));
    } else {
        say("error " + one_line(result.error().full()));
    }
}

// The call invokables that take no argument, by command.
std::function<void(ChatBackend&)> call_action(const std::string& command) {
    if (command == "call") return [](ChatBackend& w) { w.toggle_call(); };
    if (command == "answer") return [](ChatBackend& w) { w.answer_incoming_call(); };
    if (command == "reject") return [](ChatBackend& w) { w.reject_incoming_call(); };
    if (command == "mute") return [](ChatBackend& w) { w.toggle_call_mute(); };
    if (command == "dismiss") return [](ChatBackend& w) { w.dismiss_call_feedback(); };
    return {};
}

// One command; false on "quit".
bool handle(WindowDevice& device, const std::string& line) {
    const auto words = words_of(line);
    if (words.empty()) return true;
    const std::string& command = words[0];
    if (command == "quit") return false;
    if (command == "login") {
        auto done = device.login(words, line);
        answer(done, "");
    } else if (command == "activate" && words.size() >= 3) {
        auto device_id = device.activate(words[1], tail_after(line, 2));
        answer(device_id, device_id ? *device_id : "");
    } else if (command == "direct" && words.size() == 2) {
        auto created = device.create(false, words[1], "");
        answer(created, created ? *created : "");
    } else if (command == "group" && words.size() >= 3) {
        auto created = device.create(true, words[1], tail_after(line, 2));
        answer(created, created ? *created : "");
    } else if ((command == "send" || command == "start") && words.size() >= 3) {
        const std::string text = tail_after(line, 2);
        auto sent =
            command == "send" ? device.send(words[1], text) : device.start_send(words[1], text);
        answer(sent, sent ? *sent : "");
    } else if (command == "finish") {
        auto status = device.finish();
        answer(status, status ? *status : "");
    } else if (command == "edit" && words.size() >= 4) {
        auto edited = device.edit(words[1], words[2], tail_after(line, 3));
        answer(edited, edited ? *edited : "");
    } else if (command == "sync") {
        auto lines = device.sync_once();
        if (lines) {
            for (const auto& status : *lines) say("status " + one_line(status));
        }
        answer(lines, "");
    } else if (command == "dump" && words.size() == 2) {
        auto lines = device.dump(words[1]);
        if (lines) {
            for (const auto& row : *lines) say(row);
        }
        answer(lines, "");
    } else if (command == "watch") {
        device.watch();
        say("ok");
    } else if (command == "select" && words.size() == 2) {
        answer(device.select_conversation(words[1]), "");
    } else if (command == "rows") {
        for (const auto& row : device.window_rows()) say(row);
        say("ok");
    } else if (command == "props") {
        for (const auto& [name, value] : device.call_properties())
            say("prop " + name + ' ' + one_line(value));
        say("ok");
    } else if (command == "visible" && words.size() == 2) {
        device.window().set_app_visible(words[1] == "1");
        say("ok");
    } else if (command == "answer_row" && words.size() == 2) {
        int index = 0;
        try {
            index = std::stoi(words[1]);
        } catch (const std::exception&) {
            say("error answer_row needs a row index");
            return true;
        }
        device.window().answer_call(index);
        say("ok");
    } else if (const auto action = call_action(command); action && words.size() == 1) {
        action(device.window());
        say("ok");
    } else {
        say("error unknown or incomplete command " + one_line(command));
    }
    return true;
}

// Runs the command lines read on a thread of their own on the GUI thread, one after
// another: a command that waits for the window (and so runs its events) never lets the
// next one start inside it.
class CommandQueue {
  public:
    explicit CommandQueue(WindowDevice& device) : device_(device) {}

    void add(std::string line) {
        lines_.push_back(std::move(line));
        if (running_) return;
        running_ = true;
        while (!lines_.empty() && !quitting_) {
            const std::string next = std::move(lines_.front());
            lines_.pop_front();
            if (!handle(device_, next)) {
                quitting_ = true;
                QCoreApplication::quit();
            }
        }
        running_ = false;
    }

  private:
    WindowDevice& device_;
    std::deque<std::string> lines_;
    bool running_ = false;
    bool quitting_ = false;
};

// The command lines the reader thread reads, on their way to the GUI thread. The lines
// themselves pass under this object's lock, which ThreadSanitizer sees; Qt's event queue,
// which it cannot see into (Qt is not instrumented), carries only a bare wake-up event,
// and the GUI thread touches that event only after it has taken the lock.
class LineInbox final : public QObject {
  public:
    explicit LineInbox(CommandQueue& commands) : commands_(commands) {}

    // Reader thread. The wake-up is made before the line goes in, so taking the lock on the
    // GUI thread also orders its allocation before the GUI thread reads it.
    void put(std::string line) {
        auto* wake = new QEvent(wake_type());
        {
            const std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        QCoreApplication::postEvent(this, wake);
    }

    bool event(QEvent* e) override {
        std::deque<std::string> lines;
        {
            const std::lock_guard lock(mutex_);
            lines.swap(lines_);
        }
        // One wake-up may find several lines, a later one none.
        for (auto& line : lines) commands_.add(std::move(line));
        if (e->type() == wake_type()) return true;
        return QObject::event(e);
    }

  private:
    static QEvent::Type wake_type() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    CommandQueue& commands_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The data directory is this process's alone, as the application holds it.
    if (auto dir = prepare_data_directory();
        !dir || lock_data_directory(*dir) != DataDirectoryLock::held) {
        say("error the data directory cannot be locked");
        return 1;
    }
    WindowDevice device;
    device.open_window();
    CommandQueue commands(device);
    LineInbox inbox(commands);
    // Standard input is read on a thread of its own so that the window's events (the sync
    // loop's results, the call poll, the call's outcome) go on between commands.
    std::thread reader([&inbox] {
        std::string line;
        bool more = true;
        while (more) {
            more = static_cast<bool>(std::getline(std::cin, line));
            if (!more) line = "quit";
            const bool quit = words_of(line) == std::vector<std::string>{"quit"};
            inbox.put(line);
            if (quit) break;
        }
    });
    say("ready");
    app.exec();
    reader.join();
    device.close();
    // The program ends without the destructors of static objects, since a call's threads may
    // still be at work (app_main.hpp); this process returns from main instead, so that the
    // leak checker of a sanitizer build runs, and so waits for those threads first.
    if (!quorvel::app::wait_for_call_work(std::chrono::steady_clock::now() + 60s)) {
        say("error call work still runs a minute after the window closed");
        return 1;
    }
    return 0;
}
