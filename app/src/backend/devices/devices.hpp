#pragma once
// The account's devices: the list, deactivating one, and the issuer side of linking a new
// device.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>
#include <string_view>

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kPresenceCheckRequiredText =
    "Управление доверенными устройствами доступно только с системной проверкой пользователя";

std::string account_device_at(const ChatBackend& backend, std::int32_t index);
void refresh_account_devices(ChatBackend& backend);
void begin_device_link(ChatBackend& backend, std::string name, std::string platform);
void refresh_device_link(ChatBackend& backend);
void cancel_device_link(ChatBackend& backend);
void approve_device_link(ChatBackend& backend);
void deactivate_account_device(ChatBackend& backend, std::string device_id);

}  // namespace quorvel::app
