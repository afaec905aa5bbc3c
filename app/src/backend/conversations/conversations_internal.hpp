#pragma once
// Creating conversations on the server and naming them locally. Creation checks its input on
// the GUI thread and asks the server from a worker, which also stores the new conversation;
// renaming writes the store from a worker too. Each hands one result closure back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/worker.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kGroupMembersText =
    "Для группы нужны UUID минимум двух других устройств";
inline constexpr std::string_view kGroupTitleMissingText = "Укажите название группы";
inline constexpr std::string_view kBadDeviceIdText = "Некорректный ID устройства";
inline constexpr std::string_view kSameDeviceText = "Нельзя создать чат с этим же устройством";
inline constexpr std::string_view kNoLocalDatabaseText = "Локальная база недоступна";
inline constexpr std::string_view kCreatingGroupText = "Создаём защищённую группу…";
inline constexpr std::string_view kCreatingDirectText = "Создаём прямой чат…";
inline constexpr std::string_view kGroupNotSavedText = "Не удалось сохранить группу";
inline constexpr std::string_view kDirectNotSavedText = "Не удалось сохранить чат";
inline constexpr std::string_view kGroupCreatedText = "Защищённая группа создана";
inline constexpr std::string_view kDirectCreatedText = "Прямой чат создан";
inline constexpr std::string_view kRenameFailedText = "Не удалось переименовать: ";
inline constexpr std::string_view kRenamedText = "Имя контакта изменено";
inline constexpr std::string_view kDirectTitlePrefix = "Контакт ";

// The device ids of the new-chat form: pieces separated by Unicode white space, "," or ";",
// each a UUID. Empty when any piece is not one.
std::vector<Uuid> parse_member_device_ids(std::string_view text);

// Owned copies of what one creation needs. A group has members, a direct chat its peer.
struct CreateInputs {
    std::string access_token;
    std::filesystem::path store_path;
    std::string title;
    std::vector<Uuid> member_device_ids;
    std::optional<Uuid> peer_device_id;
    QtThreadHandle hand_back;
};

// Worker bodies: the request, the local save and the result closure. The result is the new
// conversation's id or the failure text.
void create_group_worker(CreateInputs inputs);
void create_direct_worker(CreateInputs inputs);

void apply_create_group_result(ChatBackend& backend, Result<Uuid> result);
void apply_create_direct_result(ChatBackend& backend, Result<Uuid> result);
// Absent on success, else the store's error text.
void apply_rename_result(ChatBackend& backend, std::optional<std::string> failure);

}  // namespace quorvel::app
