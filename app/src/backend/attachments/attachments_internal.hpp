#pragma once
// Files sent into a conversation and received attachments saved to disk. The invokables
// (attachments.hpp) check their input on the GUI thread. Sending hands the file over to its
// conversation's queue (sending/hand_over.hpp; attachment_send.hpp seals and uploads it);
// saving runs on a worker thread that downloads the blob, checks and opens it and writes
// the plaintext to the chosen path.

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/worker.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::uint64_t kMaxAttachmentFileBytes = 25165824;  // 24 MiB

inline constexpr std::string_view kFileUnreadableText = "Не удалось открыть выбранный файл";
inline constexpr std::string_view kFileSizeText = "Размер файла должен быть от 1 байта до 24 МБ";
inline constexpr std::string_view kFileNameText = "Некорректное имя файла";
// The client's own database (or its journal) is never opened outside SQLite: closing any
// descriptor of it would drop the locks that keep other processes from damaging it.
inline constexpr std::string_view kStoreFileText = "Это файл локальной базы Quorvel";

// Whether `info` (of a file the user chose) is the database at `store_path` or one of its
// journal files.
bool is_store_file(const struct stat& info, const std::filesystem::path& store_path);
inline constexpr std::string_view kSendingFileText = "Шифруем и отправляем файл…";
inline constexpr std::string_view kFileSentText = "Файл отправлен";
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
    Uuid device_id;
    std::filesystem::path store_path;
    std::string access_token;
    std::array<std::uint8_t, 32> e2ee_store_key{};
};

// The task: no text on success, else the failure text.
boost::asio::awaitable<std::optional<std::string>> save_attachment_task(SaveAttachmentInputs in);

// Worker body: builds the runtime, runs the task and posts the result closure through
// `hand_back`.
void save_attachment_worker(SaveAttachmentInputs inputs, QtThreadHandle hand_back);

// The closure on the GUI thread.
void apply_save_attachment_result(ChatBackend& backend, std::optional<std::string> failure);

}  // namespace quorvel::app
