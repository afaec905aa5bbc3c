#pragma once
// Placeholder: replaced by the full ChatBackend declaration.
#include <QObject>
#include <QtQml/qqmlregistration.h>

class ChatBackend : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatBackend)
public:
    explicit ChatBackend(QObject* parent = nullptr);
    ~ChatBackend() override;
};
