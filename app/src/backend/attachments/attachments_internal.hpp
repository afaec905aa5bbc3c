#pragma once
// Files sent into a conversation and received attachments saved to disk. The invokables
// (attachments.hpp) check their input on the GUI thread and hand the work to one worker
// thread per operation: sending reads the file, seals it, uploads the ciphertext and queues
// the attachment record for every recipient device; saving downloads the blob, checks and
// opens it and writes the plaintext to the chosen path, replacing a file there only when the
// user agreed to.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/worker.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::uint64_t kMaxAttachmentFileBytes = 25165824;  // 24 MiB

inline constexpr std::string_view kFileUnreadableText = "Не удалось открыть выбранный файл";
inline constexpr std::string_view kFileSizeText = "Размер файла должен быть от 1 байта до 24 МБ";
inline constexpr std::string_view kFileNameText = "Некорректное имя файла";
inline constexpr std::string_view kSendingFileText = "Шифруем и отправляем файл…";
inline constexpr std::string_view kFileSentText = "Файл отправлен";
inline constexpr std::string_view kSavingFileText = "Скачиваем и проверяем файл…";
inline constexpr std::string_view kFileSavedText = "Файл сохранён";

// The MIME type of a file by the extension of its name (the part after the last dot of the
// last path component, ASCII case ignored); "application/octet-stream" for anything else.
std::string_view mime_type_for_extension(std::string_view path);

// Owned copies of everything one send needs, taken on the GUI thread.
struct SendAttachmentInputs {
    std::filesystem::path local_path;
    std::string file_name;
    std::string mime;
    std::vector<Uuid> recipients;
    Uuid conversation_id;
    Uuid device_id;
    std::filesystem::path store_path;
    std::string access_token;
    std::array<std::uint8_t, 32> e2ee_store_key{};
};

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

// The tasks: no text on success, else the failure text.
boost::asio::awaitable<std::optional<std::string>> send_attachment_task(
    SendAttachmentInputs in, std::vector<std::uint8_t> file);
boost::asio::awaitable<std::optional<std::string>> save_attachment_task(SaveAttachmentInputs in);

// Worker bodies: read the file (sending), build the runtime, run the task and post the
// result closure through `hand_back`.
void send_attachment_worker(SendAttachmentInputs inputs, QtThreadHandle hand_back);
void save_attachment_worker(SaveAttachmentInputs inputs, QtThreadHandle hand_back);

// The closures on the GUI thread.
void apply_send_attachment_result(ChatBackend& backend, std::optional<std::string> failure);
void apply_save_attachment_result(ChatBackend& backend, std::optional<std::string> failure);

}  // namespace quorvel::app
