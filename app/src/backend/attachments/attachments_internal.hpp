#pragma once
// Files sent into a conversation and received attachments saved to disk. The invokables
// (attachments.hpp) check their input on the GUI thread. Sending hands the file over to its
// conversation's queue (sending/hand_over.hpp; file_send.hpp seals and uploads it);
// saving runs on a worker thread that downloads the blob, checks and opens it and writes
// the plaintext to the chosen path, replacing a file there only when the user agreed to.

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/worker.hpp"
#include "backend/sending/file_send.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kFileUnreadableText = "Не удалось открыть выбранный файл";
inline constexpr std::string_view kFileSizeText = "Размер файла должен быть от 1 байта до 24 МБ";
inline constexpr std::string_view kFileNameText = "Некорректное имя файла";
// The client's own database (or its journal) is never opened outside SQLite: closing any
// descriptor of it would drop the locks that keep other processes from damaging it.
inline constexpr std::string_view kStoreFileText = "Это файл локальной базы Quorvel";
// Nothing is saved into the data directory: a file renamed over the database, its journal or
// the lock would replace the store or free the lock.
inline constexpr std::string_view kDataFolderText = "В папку данных Quorvel файлы не сохраняются";

// Whether `info` (of a file the user chose) is the database at `store_path` or one of its
// journal files.
bool is_store_file(const struct stat& info, const std::filesystem::path& store_path);
inline constexpr std::string_view kSendingFileText = "Шифруем и отправляем файл…";
inline constexpr std::string_view kSavingFileText = "Скачиваем и проверяем файл…";
inline constexpr std::string_view kFileSavedText = "Файл сохранён";

// The MIME type of a file by the extension of its name (the part after the last dot of the
// last path component, ASCII case ignored); "application/octet-stream" for anything else.
std::string_view mime_type_for_extension(std::string_view path);

// Owned copies of everything one save needs.
struct SaveAttachmentInputs {
    std::string row_body;
    Uuid client_event_id;
    Uuid conversation_id;
    std::filesystem::path destination_path;
    // The user agreed to replace the file at `destination_path`.
    bool replace_existing = false;
    Uuid device_id;
    std::filesystem::path store_path;
    std::string access_token;
    std::array<std::uint8_t, 32> e2ee_store_key{};
};

// Writes `bytes` to `path` through a new file beside it (beside the file a link names) that
// then takes the name, so the name holds the old file whole or the new one whole whatever
// happens midway, and a failed write leaves nothing behind. A file already at `path` is
// replaced only when `replace` says the user agreed to it; otherwise the save fails with
// "File exists", also when the file appeared while the new one was written. A folder, a FIFO,
// a device or a socket at `path` is refused and left alone.
Status save_file_beside(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool replace);

// The task: no text on success, else the failure text.
boost::asio::awaitable<std::optional<std::string>> save_attachment_task(SaveAttachmentInputs in);

// Worker body: builds the runtime, runs the task and posts the result closure through
// `hand_back`.
void save_attachment_worker(SaveAttachmentInputs inputs, QtThreadHandle hand_back);

// The closure on the GUI thread.
void apply_save_attachment_result(ChatBackend& backend, std::optional<std::string> failure);

}  // namespace quorvel::app
