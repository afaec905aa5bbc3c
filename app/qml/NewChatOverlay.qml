pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// Creates a direct chat or a group. The overlay hands the texts to the backend as typed
// and closes; the outcome arrives through the status line and the lists. A title longer
// than the store keeps is refused here, and the overlay stays open with it. Escape closes
// the overlay, as it closes every popup.
Rectangle {
    id: overlay

    required property WindowShell root
    required property ChatBackend backend

    readonly property alias titleField: titleField
    readonly property alias idField: idField
    // The store keeps titles of at most 128 bytes.
    readonly property bool titleTooLong:
        overlay.root.utf8Length(overlay.root.trimmed(titleField.text)) > 128

    color: "#b80a0f16"
    visible: overlay.backend.activated && overlay.root.showNewChat

    function create() {
        if (overlay.backend.busy || overlay.titleTooLong)
            return
        if (overlay.root.newChatIsGroup)
            overlay.backend.create_group(idField.text, titleField.text)
        else
            overlay.backend.create_direct(idField.text, titleField.text)
        overlay.root.showNewChat = false
    }

    // Wherever the keyboard focus is: the fields beneath the overlay can still be reached
    // with Tab.
    Shortcut {
        sequence: "Escape"
        enabled: overlay.visible
        onActivated: overlay.root.showNewChat = false
        onActivatedAmbiguously: overlay.root.showNewChat = false
    }

    // A press outside the card closes the overlay; nothing beneath it reacts meanwhile.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onClicked: overlay.root.showNewChat = false
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        id: card
        objectName: "newChatCard"
        anchors.centerIn: parent
        width: 460
        // The form with the longer group hint and both flat buttons does not fit the usual
        // height: the card grows rather than letting the cancel button run over its edge.
        height: Math.max(390, form.implicitHeight + 2 * 34)
        radius: 22
        color: overlay.root.surface1
        border.width: 1
        border.color: overlay.root.line

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
        }

        Column {
            id: form
            anchors.fill: parent
            anchors.margins: 34
            spacing: 14

            Text {
                width: parent.width
                text: overlay.root.newChatIsGroup ? overlay.root.tr("Новая группа", "New group")
                                                  : overlay.root.tr("Новый прямой чат",
                                                                    "New direct chat")
                color: overlay.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 22
                font.weight: Font.DemiBold
            }

            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: overlay.root.newChatIsGroup
                      ? overlay.root.tr("Введите UUID минимум двух участников через запятую. Текст будет зашифрован отдельно для каждого устройства группы.",
                                        "Enter at least two participant UUIDs separated by commas. Text is encrypted separately for every group device.")
                      : overlay.root.tr("Попросите собеседника скопировать полный ID устройства из профиля.",
                                        "Ask the contact to copy their full device ID from the profile.")
                color: overlay.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
            }

            StyledField {
                id: titleField
                objectName: "newChatTitleField"
                root: overlay.root
                width: parent.width
                enabled: !overlay.backend.busy
                placeholderText: overlay.root.newChatIsGroup
                                 ? overlay.root.tr("Название группы", "Group name")
                                 : overlay.root.tr("Имя контакта", "Contact name")
            }

            Text {
                objectName: "newChatTitleTooLong"
                width: parent.width
                visible: overlay.titleTooLong
                text: overlay.root.newChatIsGroup
                      ? overlay.root.tr("Название длиннее 128 байт",
                                        "The name is longer than 128 bytes")
                      : overlay.root.tr("Имя длиннее 128 байт", "The name is longer than 128 bytes")
                wrapMode: Text.WordWrap
                color: overlay.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
            }

            StyledField {
                id: idField
                objectName: "newChatIdField"
                root: overlay.root
                width: parent.width
                enabled: !overlay.backend.busy
                placeholderText: overlay.root.newChatIsGroup
                                 ? overlay.root.tr("UUID участников через запятую",
                                                   "Participant UUIDs separated by commas")
                                 : overlay.root.tr("ID устройства (UUID)", "Device ID (UUID)")
            }

            PrimaryButton {
                objectName: "newChatCreateButton"
                root: overlay.root
                width: parent.width
                enabled: !overlay.backend.busy && !overlay.titleTooLong
                text: overlay.backend.busy ? overlay.root.tr("Создание…", "Creating…")
                                           : overlay.root.tr("Создать чат", "Create chat")
                onClicked: overlay.create()
            }

            Button {
                id: modeButton
                objectName: "newChatModeButton"
                width: parent.width
                flat: true
                text: overlay.root.newChatIsGroup
                      ? overlay.root.tr("Создать прямой чат", "Create direct chat")
                      : overlay.root.tr("Создать группу", "Create group")
                font.family: "Segoe UI Variable"
                contentItem: Text {
                    text: modeButton.text
                    font: modeButton.font
                    color: overlay.root.textPrimary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                onClicked: overlay.root.newChatIsGroup = !overlay.root.newChatIsGroup
            }

            Button {
                id: cancelButton
                objectName: "newChatCancelButton"
                width: parent.width
                flat: true
                text: overlay.root.tr("Отмена", "Cancel")
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: cancelButton.hovered ? overlay.root.textPrimary
                                                : overlay.root.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: cancelButton.hovered ? overlay.root.surface2 : "transparent"
                }
                onClicked: overlay.root.showNewChat = false
            }
        }
    }
}
