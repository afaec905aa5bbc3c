pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// The left pane: header with the settings button and the connection dot, the
// conversation search, the section row with the new-chat button, the conversation list
// and the profile footer.
Item {
    id: sidebar

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion
    // The message list of the chat pane: leaving a conversation saves its reading
    // position, entering one restores it.
    required property MessageList messages

    signal settingsRequested()

    readonly property alias conversationList: conversationList
    readonly property alias searchInput: searchInput

    // The conversation the backend has selected, by id. The highlight mirrors the backend's
    // selection at every rebuild, whoever changed it: a click, a new chat the backend
    // selected, or a filter that hid it. So the highlight, the header and the conversation
    // a send goes to always agree, and a list that reorders under the reader never moves
    // the highlight onto another conversation.
    property string selectedConversationId: ""

    readonly property var avatarColors: ["#31546d", "#6a4f7d", "#70523f", "#3e6558"]

    // The grey icons cannot be read on the light theme's pale surfaces: there they take its
    // secondary text colour.
    function icon(name) {
        return name + (sidebar.root.darkTheme ? ".svg" : "-secondary.svg")
    }

    function unreadPhrase(count) {
        return count > 0
                ? count + sidebar.root.tr(" непрочитанных сообщений", " unread messages")
                : sidebar.root.tr("Нет непрочитанных сообщений", "No unread messages")
    }

    function syncHighlight(starting) {
        const count = sidebar.backend.conversation_count
        const selected = sidebar.backend.selected_conversation_id()
        let row = 0
        for (let i = 0; i < count; ++i) {
            if (sidebar.backend.conversation_id_at(i) === selected) {
                row = i
                break
            }
        }
        conversationList.currentIndex = row
        const before = sidebar.selectedConversationId
        sidebar.selectedConversationId = selected
        // The backend moved to another conversation on its own (a chat it created, or a
        // filter that hid the open one): its messages open like a chosen conversation's.
        if (!starting && selected !== "" && selected !== before)
            sidebar.messages.restorePosition()
    }

    function activateRow(index) {
        const id = sidebar.backend.conversation_id_at(index)
        if (id !== sidebar.backend.selected_conversation_id()) {
            sidebar.messages.savePosition()
            conversationList.currentIndex = index
            sidebar.selectedConversationId = id
            sidebar.backend.select_conversation(index)
            sidebar.messages.restorePosition()
        } else {
            conversationList.currentIndex = index
            sidebar.messages.returnToTail()
        }
    }

    Connections {
        target: sidebar.backend
        function onConversation_revisionChanged() {
            sidebar.syncHighlight(false)
        }
    }
    Component.onCompleted: sidebar.syncHighlight(true)

    Item {
        id: header
        width: parent.width
        height: 58

        Rectangle {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            radius: 22
            color: headerMenuArea.containsMouse ? sidebar.root.surface3 : "transparent"

            Image {
                anchors.centerIn: parent
                width: 19
                height: 19
                sourceSize.width: 19
                sourceSize.height: 19
                source: sidebar.root.iconRoot + sidebar.icon("menu")
            }
            AccessibleMouseArea {
                id: headerMenuArea
                objectName: "sidebarMenuButton"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: sidebar.root.tr("Открыть настройки", "Open settings")
                onActivated: sidebar.settingsRequested()
            }
        }

        Text {
            x: 62
            anchors.verticalCenter: parent.verticalCenter
            text: sidebar.root.tr("Чаты", "Chats")
            color: sidebar.root.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        Rectangle {
            id: connectionDot
            objectName: "connectionDot"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 10
            height: 10
            radius: 5
            color: sidebar.backend.online ? "#4fd1a1" : "#ef727b"

            HoverHandler {
                id: dotHover
                margin: 8
            }
            ToolTip.visible: dotHover.hovered
            ToolTip.text: sidebar.backend.status
        }
    }

    Rectangle {
        id: searchBox
        x: 16
        y: header.height
        width: parent.width - 32
        height: 44
        radius: 12
        color: sidebar.root.surface2
        border.width: 1
        border.color: searchInput.activeFocus ? sidebar.root.accent : sidebar.root.line

        Image {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            sourceSize.width: 18
            sourceSize.height: 18
            source: sidebar.root.iconRoot + sidebar.icon("search")
        }
        TextInput {
            id: searchInput
            objectName: "conversationSearch"
            activeFocusOnTab: true
            x: 42
            width: parent.width - x - 14
            anchors.verticalCenter: parent.verticalCenter
            color: sidebar.root.textPrimary
            selectionColor: sidebar.root.accent
            selectedTextColor: sidebar.root.selectedText
            selectByMouse: true
            clip: true
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            Accessible.name: sidebar.root.tr("Поиск", "Search")
            onTextChanged: sidebar.backend.search_conversations(searchInput.text)
        }
        Text {
            x: 42
            anchors.verticalCenter: parent.verticalCenter
            visible: searchInput.text.length === 0 && !searchInput.activeFocus
            text: sidebar.root.tr("Поиск", "Search")
            color: sidebar.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
        }
    }

    Item {
        id: sectionRow
        x: 18
        y: searchBox.y + searchBox.height + 18
        width: parent.width - 36
        height: 44

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: sidebar.root.tr("СООБЩЕНИЯ", "MESSAGES")
            // Too faint on the dark pane: there it takes the secondary text.
            color: sidebar.root.darkTheme ? sidebar.root.textSecondary : "#617482"
            font.family: "Segoe UI Variable"
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.letterSpacing: 1.4
        }

        Rectangle {
            anchors.right: parent.right
            width: 44
            height: 44
            radius: 12
            color: newChatArea.containsMouse ? sidebar.root.accent : sidebar.root.surface3

            Image {
                anchors.centerIn: parent
                width: 20
                height: 20
                sourceSize.width: 20
                sourceSize.height: 20
                // On the accent of the hovered button it takes the line colour of the
                // theme, the nearest that reads there.
                source: sidebar.root.iconRoot
                        + (!newChatArea.containsMouse ? sidebar.icon("plus")
                           : sidebar.root.darkTheme ? "plus-line-dark.svg" : "plus-line-light.svg")
                opacity: newChatArea.containsMouse ? 1 : 0.8
            }
            AccessibleMouseArea {
                id: newChatArea
                objectName: "newChatButton"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: sidebar.root.tr("Новый чат", "New chat")
                onActivated: sidebar.root.showNewChat = true
            }
        }
    }

    ListView {
        id: conversationList
        objectName: "conversationList"
        x: 10
        y: sectionRow.y + sectionRow.height + 8
        width: parent.width - 20
        height: footer.y - y
        spacing: 4
        clip: true
        currentIndex: 0
        highlightFollowsCurrentItem: false
        keyNavigationEnabled: false
        boundsBehavior: Flickable.StopAtBounds
        model: sidebar.backend.conversation_count
        onModelChanged: sidebar.syncHighlight(false)

        delegate: Item {
            id: row
            objectName: "conversationRow"

            required property int index

            readonly property bool highlighted: row.ListView.isCurrentItem
            property string title: ""
            property string preview: ""
            property int unread: 0
            property string time: ""
            readonly property string unreadPhrase: sidebar.unreadPhrase(row.unread)

            function load() {
                row.title = sidebar.backend.conversation_title_at(row.index)
                row.preview = sidebar.backend.conversation_preview_at(row.index)
                row.unread = sidebar.backend.conversation_unread_at(row.index)
                row.time = sidebar.backend.conversation_time_at(row.index)
            }
            Component.onCompleted: row.load()
            Connections {
                target: sidebar.backend
                function onConversation_revisionChanged() {
                    row.load()
                }
            }

            width: conversationList.width
            height: 72
            scale: rowArea.pressed && !sidebar.motion.reduced ? 0.985 : 1
            Behavior on scale {
                NumberAnimation {
                    duration: sidebar.motion.hover
                    easing.type: sidebar.motion.enterEasing
                }
            }

            Accessible.role: Accessible.ListItem
            Accessible.name: row.title + ", " + row.preview + ", " + row.time
            Accessible.description: row.unreadPhrase

            Rectangle {
                anchors.fill: parent
                radius: 14
                color: row.highlighted ? sidebar.root.surface3
                     : rowArea.containsMouse ? sidebar.root.surface2
                     : "transparent"
                Behavior on color {
                    ColorAnimation { duration: sidebar.motion.hover }
                }
            }

            Rectangle {
                objectName: "selectionBar"
                anchors.verticalCenter: parent.verticalCenter
                width: 3
                radius: 2
                color: sidebar.root.accent
                height: row.highlighted ? 34 : 0
                opacity: row.highlighted ? 1 : 0
                Behavior on height {
                    NumberAnimation { duration: sidebar.motion.selection }
                }
                Behavior on opacity {
                    NumberAnimation { duration: sidebar.motion.selection }
                }
            }

            InitialAvatar {
                objectName: "conversationAvatar"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                initials: sidebar.root.initials(row.title, "CH")
                avatarColor: sidebar.avatarColors[row.index % 4]
            }

            Text {
                objectName: "conversationTitle"
                x: 69
                y: 16
                width: row.width - 125
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: sidebar.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "conversationPreview"
                x: 69
                y: 40
                width: row.width - 105
                text: row.preview
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: sidebar.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
            }

            Text {
                objectName: "conversationTime"
                anchors.right: parent.right
                anchors.rightMargin: 11
                y: 17
                text: row.time
                textFormat: Text.PlainText
                color: sidebar.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 10
            }

            Rectangle {
                id: badge
                objectName: "unreadBadge"
                anchors.right: parent.right
                anchors.rightMargin: 11
                y: 39
                height: 20
                width: Math.max(20, badgeText.implicitWidth + 12)
                radius: 10
                color: sidebar.root.accent
                visible: row.unread > 0
                onVisibleChanged: {
                    if (badge.visible)
                        badgeIn.restart()
                }

                Text {
                    id: badgeText
                    objectName: "unreadBadgeText"
                    anchors.centerIn: parent
                    text: row.unread > 99 ? "99+" : String(row.unread)
                    // White cannot be read on the dark theme's accent: there the count
                    // takes the nearest palette colour that reads.
                    color: sidebar.root.darkTheme ? sidebar.root.surface2 : "#FFFFFF"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }

                ParallelAnimation {
                    id: badgeIn
                    NumberAnimation {
                        target: badge
                        property: "opacity"
                        from: 0
                        to: 1
                        duration: sidebar.motion.badge
                    }
                    NumberAnimation {
                        target: badge
                        property: "scale"
                        from: sidebar.motion.reduced ? 1 : 0.88
                        to: 1
                        duration: sidebar.motion.badge
                    }
                }
            }

            AccessibleMouseArea {
                id: rowArea
                objectName: "conversationRowArea"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: row.title + ", " + row.preview + ", " + row.time + ", " + row.unreadPhrase
                onActivated: sidebar.activateRow(row.index)
            }
        }
    }

    Rectangle {
        id: footer
        y: parent.height - height
        width: parent.width
        height: 78
        color: sidebar.root.surface2
        border.width: 1
        border.color: sidebar.root.line

        InitialAvatar {
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            initials: sidebar.root.initials(sidebar.backend.display_name, "ME")
            // The initials cannot be read on the dark theme's dark accent: there the square
            // takes the nearest palette colour they read on, the light theme's accent.
            avatarColor: sidebar.root.darkTheme ? "#5267E8" : sidebar.root.accentDark
        }

        Text {
            x: 78
            y: 19
            width: footer.width - 198
            text: sidebar.backend.display_name !== "" ? sidebar.backend.display_name
                                                      : sidebar.root.tr("Локальный профиль",
                                                                        "Local profile")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: sidebar.root.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }

        // The device id is longer than its place: at rest it is cut with an ellipsis; a
        // press gives the keyboard to the whole id, which then scrolls under the pointer
        // for selecting. The copy button beside it copies the whole id.
        Item {
            id: deviceIdBox
            x: 78
            y: 42
            width: footer.width - 198
            height: deviceIdInput.implicitHeight

            readonly property string shownText: sidebar.backend.device_id !== ""
                                                ? sidebar.backend.device_id
                                                : sidebar.root.tr("Устройство не активировано",
                                                                  "Device is not activated")

            Text {
                objectName: "ownDeviceIdElided"
                anchors.fill: parent
                visible: !deviceIdInput.activeFocus
                text: deviceIdBox.shownText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: sidebar.root.textSecondary
                font: deviceIdInput.font
            }

            TextInput {
                id: deviceIdInput
                objectName: "ownDeviceId"
                anchors.fill: parent
                opacity: activeFocus ? 1 : 0
                clip: true
                readOnly: true
                selectByMouse: true
                text: deviceIdBox.shownText
                color: sidebar.root.textSecondary
                selectionColor: sidebar.root.accent
                selectedTextColor: sidebar.root.selectedText
                font.family: "Cascadia Mono"
                font.pixelSize: 12
                onActiveFocusChanged: {
                    if (!deviceIdInput.activeFocus) {
                        deviceIdInput.deselect()
                        deviceIdInput.cursorPosition = 0
                    }
                }
            }
        }

        Rectangle {
            anchors.right: parent.right
            anchors.rightMargin: 60
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            radius: 12
            color: copyIdArea.containsMouse ? sidebar.root.surface3 : "transparent"

            Image {
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize.width: 18
                sourceSize.height: 18
                source: sidebar.root.iconRoot + sidebar.icon("copy")
                opacity: copyIdArea.containsMouse ? 1 : 0.78
            }
            AccessibleMouseArea {
                id: copyIdArea
                objectName: "copyDeviceIdButton"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: sidebar.root.tr("Скопировать UUID", "Copy UUID")
                onActivated: sidebar.root.copyText(sidebar.backend.device_id)
            }
        }

        Rectangle {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            radius: 12
            color: footerSettingsArea.containsMouse ? sidebar.root.surface3 : "transparent"

            Image {
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize.width: 18
                sourceSize.height: 18
                source: sidebar.root.iconRoot + sidebar.icon("settings")
            }
            AccessibleMouseArea {
                id: footerSettingsArea
                objectName: "footerSettingsButton"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: sidebar.root.tr("Открыть настройки", "Open settings")
                onActivated: sidebar.settingsRequested()
            }
        }
    }
}
