// Voice notes and attachments against the loopback test server: devices that founded their
// accounts' trust chains and published their keys, the sending task or a real ChatBackend
// over the sender's store, the receivers' sync loops reading what arrived.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/attachments/attachments.hpp"
#include "backend/attachments/attachments_internal.hpp"
#include "backend/conversations/conversations.hpp"
#include "backend/core/blob_send.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/hand_over.hpp"
#include "backend/sending/voice_note_send.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"
#include "run_async.hpp"
#include "server_window_suite.hpp"
#include "sync_fixture.hpp"

// Readable test output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::pump_for;
using quorvel::test::pump_until;
using quorvel::testing::run_async;
namespace bj = boost::json;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

// A mono 16-bit PCM WAV file with the canonical 44-byte header and `samples` samples of a
// simple ramp.
std::vector<std::uint8_t> wav_file(std::uint32_t samples) {
    std::vector<std::uint8_t> out(44 + std::size_t{samples} * 2);
    std::size_t at = 0;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto tag = [&](std::string_view t) {
        for (char c : t) out[at++] = static_cast<std::uint8_t>(c);
    };
    tag("RIFF");
    put(36 + samples * 2, 4);
    tag("WAVEfmt ");
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(48000, 4);
    put(96000, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(samples * 2, 4);
    for (std::uint32_t i = 0; i < samples; ++i) put((i * 97) % 20000, 2);
    return out;
}

class BlobSendTest : public quorvel::testing::ServerWindowSuite {
  protected:
    // Creates a conversation from the window and waits for its result; its id.
    Uuid create(ChatBackend& window, bool group, const std::string& ids, const std::string& title) {
        if (group) {
            window.create_group(qstring_from_utf8(ids), qstring_from_utf8(title));
        } else {
            window.create_direct(qstring_from_utf8(ids), qstring_from_utf8(title));
        }
        wait_status(window, group ? "Защищённая группа создана" : "Прямой чат создан");
        return *backend_state(window).selected_conversation;
    }

    // The client event ids delivered to the device's stream on the server.
    std::vector<std::string> delivered_to(const Uuid& device_id) {
        std::vector<std::string> ids;
        auto events = server().control("events", {{"device_id", device_id.to_string()}});
        for (const auto& event : events.at("events").as_array()) {
            ids.emplace_back(event.at("client_event_id").as_string());
        }
        return ids;
    }

    // The conversation's rows as the device's store holds them.
    static std::vector<store::MessageRow> stored_rows(const Device& device,
                                                      const Uuid& conversation) {
        auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
        if (!page) return {};
        return page->rows;
    }

    // A recorded note as the hand-over runner sends it: sealed, uploaded and queued for
    // `recipients`, then flushed once; the text the user is shown.
    std::string send_note(const Device& sender, const Uuid& conversation,
                          std::vector<Uuid> recipients, const Bytes& wav = wav_file(48000)) {
        const store::HandedOver item =
            voice_note_hand_over(conversation, Uuid::new_v4(), wav, 1000, now_unix_ms());
        const SealOutcome sealed = run_async(
            seal_kept_voice_note(sender.device_client(), item, wav, std::move(recipients)));
        if (sealed.kind != SealOutcome::Kind::stored) return sealed.text;
        const FlushReport flushed =
            run_async(flush_once(sender.device_client(), server().base_url(), sender.store.path,
                                 sender.token, item.client_event_id, now_unix_ms()));
        return voice_note_flush_text(flushed, item);
    }

    std::size_t requests_to(const std::string& path) { return server().requests(path).size(); }
};

// ---------------------------------------------------------------- voice notes

// This device listed (twice) among the recipients with one other member: the note goes
// through the direct-peer path, and the member opens it.
TEST_F(BlobSendTest, VoiceNoteToAGroupWithOneOtherMemberGoesThroughTheDirectPath) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);
    const Uuid group = create(
        window, true, bob->device_id.to_string() + "," + carol->device_id.to_string(), "Трое");

    const auto bob_before = delivered_to(bob->device_id).size();
    const auto carol_before = delivered_to(carol->device_id).size();
    server().control("clear_requests");
    const std::vector<std::uint8_t> wav = wav_file(48000);
    EXPECT_EQ(send_note(*alice, group, {alice->device_id, bob->device_id, alice->device_id}, wav),
              "E2EE-голосовое отправлено · 1.0 с");
    EXPECT_EQ(requests_to("/v1/blobs"), 1u);

    // Either path seals for every device of the verified roster.
    EXPECT_EQ(delivered_to(bob->device_id).size(), bob_before + 1);
    EXPECT_EQ(delivered_to(carol->device_id).size(), carol_before + 1);

    own_sync_cycle(*bob);
    const auto rows = stored_rows(*bob, group);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content_kind, "voice");
    const std::string body(rows[0].body.begin(), rows[0].body.end());
    auto opened = run_async(
        blobs::download_voice_note(bob->device_client(), body, group, rows[0].client_event_id));
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, wav);

    // The path taken shows in its refusal: one other stored device the roster does not
    // name is a direct peer, two are a group membership.
    const Uuid stranger = Uuid::new_v4();
    EXPECT_EQ(send_note(*alice, group, {alice->device_id, stranger}),
              "Не удалось отправить голосовое: selected peer is absent from the verified "
              "delivery roster");
    EXPECT_EQ(send_note(*alice, group, {bob->device_id, alice->device_id, stranger}),
              "Не удалось отправить голосовое: local group membership contradicts the verified "
              "delivery roster");
}

// Nobody to send to but this device: nothing is uploaded and nothing queued.
TEST_F(BlobSendTest, VoiceNoteToADirectChatWhosePeerIsThisDeviceIsNeitherUploadedNorQueued) {
    auto alice = ready_device("Alice");
    const Uuid conversation = Uuid::new_v4();
    server().control("clear_requests");
    EXPECT_EQ(send_note(*alice, conversation, {alice->device_id}),
              "Не удалось отправить голосовое: voice note has no recipient devices");
    EXPECT_EQ(requests_to("/v1/blobs"), 0u);
    EXPECT_EQ(requests_to("/v2/events"), 0u);
}

TEST_F(BlobSendTest, VoiceNoteWithAWrongSizeAcknowledgementQueuesNothing) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");
    server().control("inject", {{"path", "/v1/blobs"},
                                {"method", "POST"},
                                {"status", 200},
                                {"body", R"({"blob_id":")" + Uuid::new_v4().to_string() +
                                             R"(","ciphertext_size":7})"}});
    server().control("clear_requests");
    EXPECT_EQ(send_note(*alice, conversation, {bob->device_id}),
              "Не удалось отправить голосовое: server blob size acknowledgement mismatch");
    EXPECT_EQ(requests_to("/v2/events"), 0u);
    EXPECT_TRUE(stored_rows(*alice, conversation).empty());
    EXPECT_TRUE(delivered_to(bob->device_id).empty());
}

// The server refuses the event: the note stays queued and a later flush delivers it.
TEST_F(BlobSendTest, VoiceNoteWhoseFlushFailsStaysInTheOutbox) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");
    server().control("inject",
                     {{"path", "/v2/events"}, {"method", "POST"}, {"status", 503}, {"body", "{}"}});
    EXPECT_EQ(send_note(*alice, conversation, {bob->device_id}), "Голосовое осталось в outbox");
    auto rows = stored_rows(*alice, conversation);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].is_pending);
    auto item = store::load_outbox_row(alice->store, rows[0].client_event_id);
    ASSERT_TRUE(item && *item);
    EXPECT_NE((*item)->state, store::OutboxState::sent);
    EXPECT_TRUE(delivered_to(bob->device_id).empty());

    auto flushed = run_async(outbox::flush_outbox(
        alice->client(), now_unix_ms() + 10 * 60 * 1000,
        outbox::resealer_for(alice->device_client(), sync::verified_roster_fetcher())));
    ASSERT_TRUE(flushed) << flushed.error().full();
    EXPECT_EQ(delivered_to(bob->device_id),
              std::vector<std::string>{rows[0].client_event_id.to_string()});
}

// ---------------------------------------------------------------- attachments

TEST(AttachmentMime, ByTheLastExtensionOfTheName) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"PHOTO.JPG", "image/jpeg"},
        {"/home/user/scan.Jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.webp", "image/webp"},
        {"a.gif", "image/gif"},
        {"report.pdf", "application/pdf"},
        {"notes.TXT", "text/plain"},
        {"server.log", "text/plain"},
        {"README.md", "text/plain"},
        {"bundle.zip", "application/zip"},
        {"data.json", "application/json"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"/home/user/.config/.md", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"bad.\xff\xfe", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for_extension(name), mime) << name;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class AttachmentTest : public BlobSendTest {
  protected:
    // A file in the test's data directory with `size` bytes of a repeating pattern.
    std::filesystem::path make_file(const std::string& name, std::size_t size) {
        const std::filesystem::path path = data_dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) % 251));
        return path;
    }

    // Sends the file from the window and waits for the outcome.
    void send_file(ChatBackend& window, const std::filesystem::path& path,
                   std::string_view outcome) {
        app::send_attachment(window, path.string());
        EXPECT_TRUE(window.busy());
        EXPECT_EQ(window.status(), QStringLiteral("Шифруем и отправляем файл…"));
        wait_status(window, outcome);
        EXPECT_FALSE(window.busy());
    }
    // Saves row `index`'s attachment to `path`, replacing a file there only with `replace`.
    void save_file(ChatBackend& window, int index, const std::filesystem::path& path,
                   std::string_view outcome, bool replace = false) {
        ASSERT_TRUE(window.save_attachment(index, qstring_from_utf8(path.string()), replace));
        EXPECT_TRUE(window.busy());
        EXPECT_EQ(window.status(), QStringLiteral("Скачиваем и проверяем файл…"));
        wait_status(window, outcome);
        EXPECT_FALSE(window.busy());
    }

    // The blob id of the newest attachment in the receiving window.
    static std::string blob_of(ChatBackend& window, int index) {
        const auto& body = backend_state(window).messages.at(static_cast<std::size_t>(index)).body;
        auto value = bj::parse(std::string(body.begin(), body.end()));
        return std::string(value.at("blob_id").as_string());
    }

    static int last_attachment_row(ChatBackend& window) {
        for (int i = window.message_count() - 1; i >= 0; --i) {
            if (window.message_is_attachment(i)) return i;
        }
        return -1;
    }
    // Alice sends a 5000-byte "notes.txt" to Bob in a new direct chat; Bob syncs, and his
    // window shows it at `row`.
    struct Received {
        std::unique_ptr<sync::testing::Device> alice;
        std::unique_ptr<sync::testing::Device> bob;
        std::filesystem::path sent;
        ChatBackend* receiver = nullptr;
        int row = -1;
    };
    Received notes_received_by_bob() {
        Received r;
        r.alice = ready_device("Alice");
        r.bob = ready_device("Bob");
        ChatBackend& window = window_of(*r.alice);
        create(window, false, r.bob->device_id.to_string(), "Боб");
        r.sent = make_file("notes.txt", 5000);
        send_file(window, r.sent, "Файл отправлен");
        own_sync_cycle(*r.bob);
        r.receiver = &window_of(*r.bob);
        r.row = last_attachment_row(*r.receiver);
        return r;
    }
};

// Everything refused on the GUI thread: the status says why, `busy` stays clear and the
// server is asked nothing.
TEST_F(AttachmentTest, RefusalsComeBeforeAnyWorker) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid direct = create(window, false, bob->device_id.to_string(), "Боб");
    const Uuid alone = Uuid::new_v4();
    ASSERT_TRUE(store::save_conversation(
        alice->store, {alone, records::ConversationKind::group, {alice->device_id}, DateTime{}},
        "Один", std::nullopt));

    const auto empty = make_file("empty.txt", 0);
    const auto over = data_dir_ / "over.bin";
    make_file("over.bin", 1);
    std::filesystem::resize_file(over, 25165825);
    const auto not_utf8 = make_file("\xff\xfe.bin", 1);
    const auto one = make_file("one.txt", 1);

    struct Case {
        std::string name;
        std::string path;
        Uuid conversation;
        std::string status;
    };
    const std::vector<Case> cases{
        {"missing file", (data_dir_ / "absent.pdf").string(), direct,
         "Не удалось открыть выбранный файл"},
        {"empty path", "", direct, "Не удалось открыть выбранный файл"},
        {"0 bytes", empty.string(), direct, "Размер файла должен быть от 1 байта до 24 МБ"},
        {"one byte over 24 MiB", over.string(), direct,
         "Размер файла должен быть от 1 байта до 24 МБ"},
        {"name not UTF-8", not_utf8.string(), direct, "Некорректное имя файла"},
        {"group of this device alone", one.string(), alone,
         "Для этого чата не сохранены участники"},
        // Opening it to read would drop the locks SQLite holds on it for this process.
        {"the client's own database", alice->store.path.string(), direct,
         "Это файл локальной базы Quorvel"},
    };
    server().control("clear_requests");
    for (const Case& c : cases) {
        backend_state_mut(window).selected_conversation = c.conversation;
        set_status(window, QStringLiteral("до"));
        app::send_attachment(window, c.path);
        EXPECT_EQ(window.status(), qstring_from_utf8(c.status)) << c.name;
        EXPECT_FALSE(window.busy()) << c.name;
    }
    // Without a session or selection nothing is said at all.
    backend_state_mut(window).selected_conversation.reset();
    set_status(window, QStringLiteral("до"));
    app::send_attachment(window, one.string());
    EXPECT_EQ(window.status(), QStringLiteral("до"));
    EXPECT_FALSE(window.busy());
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server().control("requests").at("requests").as_array().size(), 0u);
}

// A file of exactly 24 MiB goes from one client to the other through the server and is saved
// there byte for byte; the receiver's row shows its name and size.
TEST_F(AttachmentTest, LargestFileTravelsEndToEndAndIsSavedIntact) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");

    const auto path = make_file("Отчёт <b>март<i>.PDF", 25165824);
    send_file(window, path, "Файл отправлен");
    const int own_row = last_attachment_row(window);
    ASSERT_GE(own_row, 0);
    EXPECT_FALSE(window.message_is_pending(own_row));
    EXPECT_EQ(window.message_attachment_name(own_row), QStringLiteral("Отчёт <b>март<i>.PDF"));
    EXPECT_EQ(window.message_attachment_size(own_row), QStringLiteral("24.0 MB"));
    const auto& body = backend_state(window).messages.at(static_cast<std::size_t>(own_row)).body;
    const auto record = bj::parse(std::string(body.begin(), body.end()));
    EXPECT_EQ(record.at("mime").as_string(), "application/pdf");
    EXPECT_EQ(record.at("plaintext_size").as_int64(), 25165824);

    own_sync_cycle(*bob);
    ChatBackend& receiver = window_of(*bob);
    ASSERT_EQ(backend_state(receiver).selected_conversation, conversation);
    const int row = last_attachment_row(receiver);
    ASSERT_GE(row, 0);
    EXPECT_FALSE(receiver.message_is_own(row));
    EXPECT_EQ(receiver.message_attachment_size(row), QStringLiteral("24.0 MB"));

    const auto saved = data_dir_ / "saved.pdf";
    save_file(receiver, row, saved, "Файл сохранён");
    EXPECT_TRUE(read_all(saved) == read_all(path));
    EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
}

// The upload is retried past a passing failure; the download is not, and a blob the server
// altered is refused without touching the destination.
TEST_F(AttachmentTest, ServerFailuresAndATamperedBlob) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");

    server().control("inject",
                     {{"path", "/v1/blobs"}, {"method", "POST"}, {"status", 503}, {"body", "{}"}});
    server().control("clear_requests");
    const auto path = make_file("notes.txt", 5000);
    send_file(window, path, "Файл отправлен");
    EXPECT_EQ(requests_to("/v1/blobs"), 2u);

    own_sync_cycle(*bob);
    ChatBackend& receiver = window_of(*bob);
    ASSERT_EQ(backend_state(receiver).selected_conversation, conversation);
    const int row = last_attachment_row(receiver);
    ASSERT_GE(row, 0);
    EXPECT_EQ(receiver.message_attachment_name(row), QStringLiteral("notes.txt"));
    EXPECT_EQ(receiver.message_attachment_size(row), QStringLiteral("4.9 KB"));
    const std::string blob_path = "/v1/blobs/" + blob_of(receiver, row);

    // One failed download is the result: no second request.
    const auto target = data_dir_ / "notes-copy.txt";
    server().control("inject",
                     {{"path", blob_path}, {"method", "GET"}, {"status", 503}, {"body", "{}"}});
    server().control("clear_requests");
    ASSERT_TRUE(receiver.save_attachment(row, qstring_from_utf8(target.string()), false));
    ASSERT_TRUE(pump_until([&] { return !receiver.busy(); }));
    EXPECT_TRUE(receiver.status().startsWith(QStringLiteral("Скачивание файла: ")))
        << receiver.status().toStdString();
    EXPECT_EQ(requests_to(blob_path), 1u);
    EXPECT_FALSE(std::filesystem::exists(target));

    // Saving onto an existing, longer file the user agreed to replace replaces all of it.
    write_all(target, std::string(9000, 'x'));
    save_file(receiver, row, target, "Файл сохранён", true);
    EXPECT_TRUE(read_all(target) == read_all(path));

    server().control("tamper_blob", {{"blob_id", blob_of(receiver, row)}, {"offset", 100}});
    const auto fresh = data_dir_ / "fresh.txt";
    save_file(receiver, row, fresh, "Скачивание файла: attachment metadata binding mismatch");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    write_all(target, "мой файл");
    save_file(receiver, row, target, "Скачивание файла: attachment metadata binding mismatch",
              true);
    EXPECT_EQ(read_all(target), "мой файл");

    // A destination that cannot be written says so.
    server().control("clear_injections");
    write_all(path, "z");
    send_file(window, path, "Файл отправлен");
    own_sync_cycle(*bob);
    refresh_views(receiver);
    const int newer = last_attachment_row(receiver);
    ASSERT_GT(newer, row);
    save_file(receiver, newer, data_dir_ / "no-such-dir" / "x.txt",
              "Сохранение файла: No such file or directory");
}

// Saving writes a regular file or a new name only. A FIFO (which no one reads), a device, a
// link to a FIFO or a folder is refused at once: the save ends, `busy` clears, and nothing
// is written into it.
TEST_F(AttachmentTest, SavingOntoAFifoOrAnotherNonRegularFileIsRefusedAtOnce) {
    const Received received = notes_received_by_bob();
    ASSERT_GE(received.row, 0);
    ChatBackend& receiver = *received.receiver;
    const int row = received.row;
    const auto& path = received.sent;

    const auto fifo = data_dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = data_dir_ / "link-to-pipe";
    std::filesystem::create_symlink(fifo, link);
    const auto folder = data_dir_ / "folder";
    std::filesystem::create_directory(folder);
    const std::string refused = "Сохранение файла: destination is not a regular file";
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {fifo, refused},
        {link, refused},
        {"/dev/null", refused},
        {folder, "Сохранение файла: Is a directory"},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target.string());
        save_file(receiver, row, target, status);
    }
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // A regular file reached through a link is written as before.
    const auto kept = data_dir_ / "kept.txt";
    write_all(kept, std::string(9000, 'x'));
    const auto link_to_file = data_dir_ / "link-to-kept";
    std::filesystem::create_symlink(kept, link_to_file);
    save_file(receiver, row, link_to_file, "Файл сохранён", true);
    EXPECT_TRUE(read_all(kept) == read_all(path));
    EXPECT_TRUE(std::filesystem::is_symlink(link_to_file));
}

// The names in a folder, in the order the folder lists them sorted by name.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file already at the chosen path is replaced only when the save says the user agreed to
// replace it. Otherwise nothing starts (the dialog then shows that the name is taken), and a
// file that appears while the attachment downloads is left as it is. A replacement keeps the
// replaced file's permissions, and nothing else stays in the folder.
TEST_F(AttachmentTest, AFileIsReplacedOnlyWhenTheSaveSaysTheUserAgreed) {
    const Received received = notes_received_by_bob();
    ASSERT_GE(received.row, 0);
    ChatBackend& receiver = *received.receiver;
    const int row = received.row;
    const auto& path = received.sent;

    const auto folder = data_dir_ / "saved";
    std::filesystem::create_directory(folder);
    const auto target = folder / "notes.txt";
    write_all(target, "мой файл");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto link = folder / "link-to-notes";
    std::filesystem::create_symlink(target, link);

    // Not agreed: refused at once, for the file and for a link to it.
    server().control("clear_requests");
    for (const auto& taken : {target, link}) {
        SCOPED_TRACE(taken.string());
        set_status(receiver, QStringLiteral("до"));
        EXPECT_FALSE(receiver.save_attachment(row, qstring_from_utf8(taken.string()), false));
        EXPECT_FALSE(receiver.busy());
        EXPECT_EQ(receiver.status(), QStringLiteral("до"));
    }
    EXPECT_TRUE(read_all(target) == "мой файл");
    EXPECT_EQ(requests_to("/v1/blobs/" + blob_of(receiver, row)), 0u);

    // Agreed: replaced whole, with the permissions it had.
    save_file(receiver, row, target, "Файл сохранён", true);
    EXPECT_TRUE(read_all(target) == read_all(path));
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"link-to-notes", "notes.txt"}));

    // A file that appears at a free name while the attachment downloads stays.
    const auto late = folder / "late.txt";
    server().control(
        "inject",
        {{"path", "/v1/blobs/" + blob_of(receiver, row)}, {"method", "GET"}, {"hold", true}});
    ASSERT_TRUE(receiver.save_attachment(row, qstring_from_utf8(late.string()), false));
    ASSERT_TRUE(pump_until([&] { return server().control("held").at("count").as_int64() == 1; }));
    write_all(late, "появился");
    server().control("release_held");
    wait_status(receiver, "Сохранение файла: File exists");
    EXPECT_FALSE(receiver.busy());
    EXPECT_TRUE(read_all(late) == "появился");
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"late.txt", "link-to-notes", "notes.txt"}));

    // Never into the data directory, agreed or not: renamed over the database it would
    // replace the store.
    const auto store_file = received.bob->store.path;
    const auto stored_before = std::filesystem::file_size(store_file);
    for (const auto& taken : {store_file, store_file.parent_path() / "новый.txt"}) {
        SCOPED_TRACE(taken.string());
        EXPECT_TRUE(receiver.save_attachment(row, qstring_from_utf8(taken.string()), true));
        EXPECT_FALSE(receiver.busy());
        EXPECT_EQ(receiver.status(), QStringLiteral("В папку данных Quorvel файлы не сохраняются"));
    }
    EXPECT_FALSE(std::filesystem::exists(store_file.parent_path() / "новый.txt"));
    EXPECT_EQ(std::filesystem::file_size(store_file), stored_before);
}

// The bytes go to a new file beside the destination that then takes its name: a write that
// fails midway (the disk full, here the file size limit) or a process killed midway leaves
// the file that was there whole. A failed write leaves nothing beside it; a new name that
// could not be written is not made at all.
TEST(AttachmentSaveFile, AWriteThatFailsOrIsKilledMidwayLeavesTheOldFileWhole) {
    const std::filesystem::path folder = sync::testing::make_temp_dir();
    const std::string old_text = "the user's own file, which must survive";
    const std::vector<std::uint8_t> bytes(256 * 1024, 0x5a);
    struct Case {
        const char* what;
        bool existing;
        bool killed;  // by the signal the size limit sends, as a kill mid-write would
    };
    const Case cases[] = {
        {"write fails over an existing file", true, false},
        {"killed midway over an existing file", true, true},
        {"write fails at a new name", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto target = folder / "report.pdf";
        if (c.existing) write_all(target, old_text);
        // The child writes under a file size limit of 64 KiB: the limit stops the write
        // a quarter of the way through.
        const ::pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const ::rlimit size_limit{64 * 1024, 64 * 1024};
            const ::rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(10);
            const Status saved = save_file_beside(target, bytes, true);
            ::_exit(saved ? 0 : saved.error().message() == "File too large" ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must fail with the size limit";
        }
        if (c.existing) {
            EXPECT_TRUE(read_all(target) == old_text) << "the old file was cut";
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
        // Only a killed writer cannot clean up; what it leaves is hidden.
        for (const std::string& name : names_in(folder)) {
            if (name == "report.pdf") continue;
            EXPECT_TRUE(c.killed) << name;
            EXPECT_EQ(name.front(), '.') << name;
        }
    }
    std::filesystem::remove_all(folder);
}

// Names the sealing refuses fail on the worker; names that only look like markup or paths
// travel as they are and the receiver's row shows the bare name.
TEST_F(AttachmentTest, NamesAndRecipientsRefusedOnTheWorker) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");

    // A file chosen deep in folders, with a name that looks like markup and like a path: the
    // record and the peer's row carry the file's own name only.
    const auto nested = data_dir_ / "a b" / "..." / "папка";
    std::filesystem::create_directories(nested);
    const std::string shown = "~<b>..отчёт <i>.tar.gz";
    const auto deep = nested / shown;
    {
        std::ofstream out(deep, std::ios::binary);
        out << "deep";
    }
    send_file(window, deep, "Файл отправлен");
    own_sync_cycle(*bob);
    ChatBackend& receiver = window_of(*bob);
    ASSERT_EQ(backend_state(receiver).selected_conversation, conversation);
    const int received = last_attachment_row(receiver);
    ASSERT_GE(received, 0);
    EXPECT_EQ(receiver.message_attachment_name(received), qstring_from_utf8(shown));
    const auto& body = backend_state(receiver).messages.at(static_cast<std::size_t>(received)).body;
    EXPECT_EQ(bj::parse(std::string(body.begin(), body.end())).at("file_name").as_string(), shown);

    send_file(window, make_file("tab\there.txt", 3),
              "Отправка файла: invalid attachment file name");

    // A direct chat whose stored peer is this device passes the window's checks.
    const Uuid self = Uuid::new_v4();
    ASSERT_TRUE(store::save_conversation(
        alice->store, {self, records::ConversationKind::direct, {alice->device_id}, DateTime{}},
        "Я", alice->device_id));
    backend_state_mut(window).selected_conversation = self;
    send_file(window, make_file("a.txt", 3), "Отправка файла: attachment has no recipient devices");
}

}  // namespace
