pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quorvel.Tovin

// Renames the selected conversation on this device.
Popup {
    id: dialog

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    readonly property alias field: field
    readonly property string title: dialog.root.trimmed(field.text)
    // The store keeps names of at most 128 bytes: a longer one is refused where it is typed,
    // and stays in the field to be shortened.
    readonly property bool tooLong: dialog.root.utf8Length(dialog.title) > 128
    readonly property bool canSave: dialog.title !== "" && !dialog.tooLong

    function openWith(title) {
        field.text = title
        dialog.open()
        field.forceActiveFocus()
    }

    function save() {
        if (!dialog.canSave)
            return
        dialog.backend.rename_selected_conversation(dialog.title)
        dialog.close()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: 400
    height: 222
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: dialog.motion.dialog
            easing.type: dialog.motion.enterEasing
        }
        NumberAnimation {
            property: "scale"
            from: dialog.motion.reduced ? 1 : 0.96
            to: 1
            duration: dialog.motion.dialog
            easing.type: dialog.motion.enterEasing
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "opacity"
            from: 1
            to: 0
            duration: dialog.motion.reduced ? 0 : 120
            easing.type: dialog.motion.exitEasing
        }
        NumberAnimation {
            property: "scale"
            from: 1
            to: dialog.motion.reduced ? 1 : 0.96
            duration: dialog.motion.reduced ? 0 : 120
            easing.type: dialog.motion.exitEasing
        }
    }

    background: Rectangle {
        color: dialog.root.surface1
        border.width: 1
        border.color: dialog.root.line
        radius: 10
    }

    Column {
        width: parent.width
        spacing: 14

        Text {
            text: dialog.root.tr("Имя контакта", "Contact name")
            color: dialog.root.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 19
            font.weight: Font.DemiBold
        }

        StyledField {
            id: field
            objectName: "renameField"
            root: dialog.root
            width: parent.width
            placeholderText: dialog.root.tr("Новое имя", "New name")
            Keys.onReturnPressed: dialog.save()
        }

        Text {
            objectName: "renameTooLong"
            width: parent.width
            visible: dialog.tooLong
            text: dialog.root.tr("Имя длиннее 128 байт", "The name is longer than 128 bytes")
            wrapMode: Text.WordWrap
            color: dialog.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }

        Row {
            anchors.right: parent.right
            spacing: 8

            Button {
                id: cancelButton
                objectName: "renameCancelButton"
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: dialog.root.tr("Отмена", "Cancel")
                font.family: "Segoe UI Variable"
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: dialog.root.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: dialog.close()
            }
            PrimaryButton {
                objectName: "renameSaveButton"
                root: dialog.root
                width: 112
                enabled: dialog.canSave
                text: dialog.root.tr("Сохранить", "Save")
                onClicked: dialog.save()
            }
        }
    }
}
