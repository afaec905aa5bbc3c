#include "chat_backend.hpp"
ChatBackend::ChatBackend(QObject* parent) : QObject(parent) {}
ChatBackend::~ChatBackend() = default;
