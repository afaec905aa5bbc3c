#include "backend/attachments/attachments_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "backend/attachments/attachments.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/hand_over.hpp"
#include "backend/sending/sending.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

using TaskResult = std::optional<std::string>;

// The sealed form adds the AEAD tag to the plaintext; nothing larger is a blob this client
// could open, so nothing larger is read from the server.
constexpr std::size_t kAttachmentBlobLimit = kMaxAttachmentFileBytes + 16;

constexpr std::string_view kE2eePrefix = "E2EE: ";
constexpr std::string_view kDownloadPrefix = "Скачивание файла: ";
constexpr std::string_view kWritePrefix = "Сохранение файла: ";

constexpr std::string_view kNotRegularFile = "destination is not a regular file";

// A name for the new file beside the one it becomes: hidden, unique, and short whatever the
// length of the destination's own name.
std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
    return destination.parent_path() / (".quorvel-" + Uuid::new_v4().to_string() + ".part");
}

// Writes every byte to a new file at `temporary` (0666 before the umask, or the permissions
// of the file it is to replace) and flushes it to the disk, where a full disk shows at last.
// Nothing is left at `temporary` when it fails.
Status write_new_file(const std::filesystem::path& temporary, std::span<const std::uint8_t> bytes,
                      std::optional<::mode_t> kept_permissions) {
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Error(os_error_text(errno));
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return Error(os_error_text(error));
    };
    if (kept_permissions && ::fchmod(fd, *kept_permissions) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ::ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error(os_error_text(error));
    }
    return {};
}

// Gives the written file the destination's name without replacing anything found there:
// a file that appeared since the save was asked for stays as it is.
Status move_into_place(const std::filesystem::path& temporary,
                       const std::filesystem::path& destination) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
        return {};
    }
    int error = errno;
    // A file system without that kind of rename: a second link refuses an existing name too.
    if (error == EINVAL || error == ENOSYS) {
        if (::link(temporary.c_str(), destination.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return {};
        }
        error = errno;
    }
    ::unlink(temporary.c_str());
    return Error(os_error_text(error));
}

}  // namespace

// Only a regular file or a new name is written to: a FIFO, a device or a socket is refused
// without being opened, and a folder is left alone.
Status save_file_beside(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool replace) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A new name (or one whose folder is missing, which the new file's creation reports).
        const std::filesystem::path temporary = temporary_beside(path);
        if (auto written = write_new_file(temporary, bytes, std::nullopt); !written) {
            return written;
        }
        return move_into_place(temporary, path);
    }
    if (S_ISDIR(info.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return Error(std::string(kNotRegularFile));
    if (!replace) return Error(os_error_text(EEXIST));
    // The file a link names is replaced, and the link stays.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Error(os_error_text(errno));
    const std::filesystem::path target(resolved);
    std::free(resolved);
    // The replacement keeps the permissions the replaced file had, as a write in place did.
    const std::filesystem::path temporary = temporary_beside(target);
    if (auto written = write_new_file(temporary, bytes, info.st_mode & 0777); !written) {
        return written;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error(os_error_text(error));
    }
    return {};
}

namespace {

struct LongClient {
    std::string base_url;
    api::DeviceApiClient client;
};

Result<LongClient> long_client(const std::filesystem::path& store_path,
                               const std::string& access_token, const Uuid& device_id,
                               const std::array<std::uint8_t, 32>& key) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) return std::move(base_url).error();
    auto client =
        api::new_long_api_client(store_path.string(), *base_url, access_token, device_id, key);
    if (!client) return std::move(client).error();
    return LongClient{std::move(*base_url), std::move(*client)};
}

std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

void start_failed(ChatBackend& backend, const Status& started) {
    // Nothing runs: undo what the call set, and say why.
    set_busy(backend, false);
    set_status(backend, qstring_from_utf8(started.error().message()));
}

}  // namespace

bool is_store_file(const struct stat& info, const std::filesystem::path& store_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat store {};
        const std::string name = store_path.string() + suffix;
        if (::stat(name.c_str(), &store) == 0 && store.st_dev == info.st_dev &&
            store.st_ino == info.st_ino) {
            return true;
        }
    }
    return false;
}

std::string_view mime_type_for_extension(std::string_view path) {
    constexpr std::string_view kDefault = "application/octet-stream";
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return kDefault;
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return kDefault;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Entry {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Entry kTable[] = {
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"webp", "image/webp"},     {"gif", "image/gif"},         {"pdf", "application/pdf"},
        {"txt", "text/plain"},      {"log", "text/plain"},        {"md", "text/plain"},
        {"zip", "application/zip"}, {"json", "application/json"},
    };
    for (const Entry& entry : kTable) {
        if (entry.extension == lower) return entry.mime;
    }
    return kDefault;
}

asio::awaitable<TaskResult> save_attachment_task(SaveAttachmentInputs in) {
    auto clients = long_client(in.store_path, in.access_token, in.device_id, in.e2ee_store_key);
    if (!clients) co_return prefixed(kE2eePrefix, clients.error().message());

    auto content = json::read<records::AttachmentContent>(in.row_body);
    if (!content) co_return prefixed(kDownloadPrefix, "decode E2EE attachment metadata");
    auto blob =
        co_await api::download_blob(clients->client, content->blob_id, kAttachmentBlobLimit);
    if (!blob) co_return prefixed(kDownloadPrefix, blob.error().message());
    const auto* data = reinterpret_cast<const std::uint8_t*>(blob->data());
    auto plain = crypto::decrypt_attachment(*content, std::span(data, blob->size()),
                                            in.conversation_id, in.client_event_id);
    if (!plain) co_return prefixed(kDownloadPrefix, plain.error().message());

    if (auto written = save_file_beside(in.destination_path, *plain, in.replace_existing);
        !written) {
        co_return prefixed(kWritePrefix, written.error().message());
    }
    co_return std::nullopt;
}

void save_attachment_worker(SaveAttachmentInputs inputs, QtThreadHandle hand_back) {
    TaskResult result;
    if (auto runtime = build_client_runtime(); !runtime) {
        result = runtime.error().message();
    } else {
        result =
            run_to_completion(*runtime, [&] { return save_attachment_task(std::move(inputs)); });
    }
    queue_on_qt_thread(hand_back, [result = std::move(result)](ChatBackend& backend) mutable {
        apply_save_attachment_result(backend, std::move(result));
    });
}

void apply_save_attachment_result(ChatBackend& backend, std::optional<std::string> failure) {
    set_busy(backend, false);
    set_status(backend, qstring_from_utf8(failure ? *failure : std::string(kFileSavedText)));
}

void send_attachment(ChatBackend& backend, std::string local_path) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::filesystem::path path(local_path);
    // Only the metadata is read here; the file itself is read on the worker.
    struct stat info {};
    if (local_path.empty() || ::stat(path.c_str(), &info) != 0) {
        set_status(backend, qstring_from_utf8(kFileUnreadableText));
        return;
    }
    if (info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentFileBytes) {
        set_status(backend, qstring_from_utf8(kFileSizeText));
        return;
    }
    const std::string file_name = path.filename().string();
    if (file_name.empty() || file_name == "." || file_name == ".." || !is_valid_utf8(file_name)) {
        set_status(backend, qstring_from_utf8(kFileNameText));
        return;
    }
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return;
    }
    if (is_store_file(info, *state.store_path)) {
        set_status(backend, qstring_from_utf8(kStoreFileText));
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;
    auto recipients =
        load_conversation_recipients(*state.store_path, *state.selected_conversation, *device_id);
    if (recipients.empty()) {
        set_status(backend, qstring_from_utf8(kNoRecipientsText));
        return;
    }

    // The file goes by its path: it is read, sealed and uploaded when its turn comes, and
    // meanwhile shows as a pending file of its conversation.
    store::HandedOver item;
    item.client_event_id = Uuid::new_v4();
    item.conversation_id = *state.selected_conversation;
    item.created_at_ms = now_unix_ms();
    item.kind = store::HandOverKind::attachment;
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    item.file_path = absolute.empty() ? local_path : absolute.string();
    item.file_name = file_name;
    item.mime = std::string(mime_type_for_extension(local_path));
    records::AttachmentContent shown;
    shown.version = 1;
    shown.conversation_id = item.conversation_id;
    shown.client_event_id = item.client_event_id;
    shown.file_name = item.file_name;
    shown.mime = item.mime;
    shown.plaintext_size = static_cast<std::uint64_t>(info.st_size);
    shown.ciphertext_size = shown.plaintext_size + 16;
    records::serialize_attachment_content(shown, item.shown_body);
    mark_busy(backend);
    set_status(backend, qstring_from_utf8(kSendingFileText));
    hand_over(backend, std::move(item));
}

bool save_attachment(ChatBackend& backend, std::int32_t index, std::string destination_path,
                     bool replace_existing) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::size_t row_index = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row_index >= state.messages.size()) return true;
    const MessageRow& row = state.messages[row_index];
    if (row.content_kind != "attachment" || !state.selected_conversation || !state.store_path ||
        !state.access_token || !state.e2ee_store_key || is_kept_hand_over(state, row)) {
        return true;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return true;
    // The data directory holds the database, its journal and the lock of the running
    // process: a file renamed over one of them would replace the store or free the lock.
    struct stat folder {};
    struct stat data {};
    const auto parent = std::filesystem::path(destination_path).parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 &&
        ::stat(state.store_path->parent_path().c_str(), &data) == 0 &&
        folder.st_dev == data.st_dev && folder.st_ino == data.st_ino) {
        set_status(backend, qstring_from_utf8(kDataFolderText));
        return true;
    }
    // The file may have appeared since the dialog listed the folder: the one look at the disk
    // this takes lets the dialog say so before anything is downloaded. The write looks again.
    struct stat info {};
    if (!replace_existing && ::stat(destination_path.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
        return false;
    }

    SaveAttachmentInputs inputs{std::string(row.body.begin(), row.body.end()),
                                row.client_event_id,
                                *state.selected_conversation,
                                std::filesystem::path(destination_path),
                                replace_existing,
                                *device_id,
                                *state.store_path,
                                *state.access_token,
                                *state.e2ee_store_key};
    mark_busy(backend);
    set_status(backend, qstring_from_utf8(kSavingFileText));
    auto started = spawn_worker(
        [inputs = std::move(inputs), hand_back = clone_qt_thread_handle(backend)]() mutable {
            save_attachment_worker(std::move(inputs), std::move(hand_back));
        });
    if (!started) start_failed(backend, started);
    return true;
}

}  // namespace quorvel::app
