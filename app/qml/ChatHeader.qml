pragma ComponentBehavior: Bound

import QtQuick
import Quorvel.Tovin

// The head of the chat pane: the selected conversation's avatar, title and presence,
// and the search, call and menu buttons.
Rectangle {
    id: header

    required property WindowShell root
    required property ChatBackend backend

    signal searchToggled()
    signal menuRequested()

    // The grey icons cannot be read on the light theme's pale buttons: there they take its
    // secondary text colour.
    function icon(name) {
        return name + (header.root.darkTheme ? ".svg" : "-secondary.svg")
    }

    color: header.root.surface1
    border.width: 1
    border.color: header.root.line

    InitialAvatar {
        objectName: "chatAvatar"
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        initials: header.root.initials(header.backend.selected_title, "CH")
    }

    Text {
        objectName: "chatTitle"
        x: 82
        y: 18
        width: Math.max(40, actions.x - 12 - x)
        text: header.backend.selected_title !== ""
              ? header.backend.selected_title
              : header.root.tr("Создайте первый чат", "Create your first chat")
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: header.root.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 15
        font.weight: Font.DemiBold
    }

    Row {
        x: 82
        y: 43
        spacing: 8

        Rectangle {
            objectName: "presenceDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: header.backend.peer_online ? "#4fd39b" : "#687b89"
        }
        Text {
            objectName: "presenceText"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, actions.x - 20 - 82 - 15)
            text: header.backend.selected_title !== ""
                  ? header.backend.peer_presence
                  : header.root.tr("Нажмите + в списке сообщений", "Press + in the chat list")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: header.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
    }

    Row {
        id: actions
        anchors.right: parent.right
        anchors.rightMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        Rectangle {
            visible: !header.root.compactLayout
            width: 44
            height: 44
            radius: 12
            color: searchArea.containsMouse ? header.root.surface3 : header.root.surface2
            border.width: 1
            border.color: header.root.line

            Image {
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize.width: 18
                sourceSize.height: 18
                source: header.root.iconRoot + header.icon("search")
            }
            AccessibleMouseArea {
                id: searchArea
                objectName: "headerSearchButton"
                anchors.fill: parent
                enabled: header.backend.conversation_count > 0
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                accessibleName: header.root.tr("Найти сообщения", "Search messages")
                onActivated: header.searchToggled()
            }
        }

        // Calls: the button starts a call in the selected direct chat or ends the one
        // that runs.
        Rectangle {
            width: 44
            height: 44
            radius: 12
            color: header.backend.call_active ? "#783840"
                 : callArea.containsMouse ? header.root.surface3
                 : header.root.surface2
            border.width: 1
            border.color: header.backend.call_active ? "#ba626c" : header.root.line

            Image {
                anchors.centerIn: parent
                width: 19
                height: 19
                sourceSize.width: 19
                sourceSize.height: 19
                // The blue phone is too faint on the light theme's pale button: there it
                // takes the nearest palette colour that reads.
                source: header.root.iconRoot
                        + (header.backend.call_active ? "x.svg"
                           : header.root.darkTheme ? "phone.svg" : "phone-accent-dark.svg")
            }
            AccessibleMouseArea {
                id: callArea
                objectName: "headerCallButton"
                anchors.fill: parent
                enabled: header.backend.conversation_count > 0 && header.backend.e2ee_ready
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                accessibleName: header.backend.call_active
                                ? header.root.tr("Завершить звонок", "End call")
                                : header.root.tr("Аудиозвонок", "Audio call")
                onActivated: {
                    if (!header.backend.call_active)
                        header.root.callSeconds = 0
                    header.backend.toggle_call()
                }
            }
        }

        Rectangle {
            width: 44
            height: 44
            radius: 12
            color: menuArea.containsMouse ? header.root.surface3 : header.root.surface2
            border.width: 1
            border.color: header.root.line

            Image {
                anchors.centerIn: parent
                width: 20
                height: 20
                sourceSize.width: 20
                sourceSize.height: 20
                source: header.root.iconRoot + header.icon("more-vertical")
            }
            AccessibleMouseArea {
                id: menuArea
                objectName: "chatMenuButton"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: header.root.tr("Меню чата", "Chat menu")
                onActivated: header.menuRequested()
            }
        }
    }
}
