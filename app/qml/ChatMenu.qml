pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// The menu of the chat header: message search, renaming, copying the peer's id and the
// settings.
Popup {
    id: menu

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    signal searchRequested()
    signal renameRequested()
    signal settingsRequested()

    x: menu.root.width - 22 - width
    y: 70
    width: 260
    padding: 8
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: menu.motion.popover
            easing.type: menu.motion.enterEasing
        }
        NumberAnimation {
            property: "scale"
            from: menu.motion.reduced ? 1 : 0.97
            to: 1
            duration: menu.motion.popover
            easing.type: menu.motion.enterEasing
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "opacity"
            from: 1
            to: 0
            duration: menu.motion.reduced ? 0 : 100
            easing.type: menu.motion.exitEasing
        }
        NumberAnimation {
            property: "scale"
            from: 1
            to: menu.motion.reduced ? 1 : 0.97
            duration: menu.motion.reduced ? 0 : 100
            easing.type: menu.motion.exitEasing
        }
    }

    background: Rectangle {
        color: menu.root.surface1
        border.width: 1
        border.color: menu.root.line
        radius: 8
    }

    Column {
        width: parent.width
        MenuEntry {
            objectName: "chatMenuSearch"
            root: menu.root
            width: 244
            label: menu.root.tr("Найти сообщения", "Search messages")
            onActivated: {
                menu.close()
                menu.searchRequested()
            }
        }
        MenuEntry {
            objectName: "chatMenuRename"
            root: menu.root
            width: 244
            label: menu.root.tr("Переименовать контакт", "Rename contact")
            onActivated: {
                menu.close()
                menu.renameRequested()
            }
        }
        MenuEntry {
            objectName: "chatMenuCopy"
            root: menu.root
            width: 244
            label: menu.root.tr("Скопировать UUID", "Copy UUID")
            onActivated: {
                menu.close()
                if (menu.backend.selected_peer_id !== "")
                    menu.root.copyText(menu.backend.selected_peer_id)
            }
        }
        MenuEntry {
            objectName: "chatMenuSettings"
            root: menu.root
            width: 244
            label: menu.root.tr("Настройки", "Settings")
            onActivated: {
                menu.close()
                menu.settingsRequested()
            }
        }
    }
}
