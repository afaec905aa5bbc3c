pragma ComponentBehavior: Bound

import QtQuick
import Quorvel.Tovin

// The message search bar under the chat header: the query field, the exact/similar
// switch and the close button. It keeps its text and mode across conversations; only
// the close actions clear it.
Rectangle {
    id: bar

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    readonly property alias input: input

    height: bar.root.showMessageSearch ? 56 : 0
    visible: bar.root.showMessageSearch || height > 0
    clip: true
    color: "#111c27"
    border.width: 1
    border.color: bar.root.line

    Behavior on height {
        NumberAnimation {
            duration: bar.motion.reduced ? 0 : 150
            easing.type: Easing.OutCubic
        }
    }

    function open() {
        bar.root.showMessageSearch = true
        input.forceActiveFocus()
    }

    // The header button: closing keeps the typed text and clears only the backend search.
    function toggle() {
        if (bar.root.showMessageSearch) {
            bar.root.showMessageSearch = false
            bar.backend.clear_message_search()
        } else {
            bar.open()
        }
    }

    function closeAndClear() {
        input.text = ""
        bar.root.showMessageSearch = false
        bar.backend.clear_message_search()
    }

    Rectangle {
        id: field
        x: bar.root.contentGutter
        width: modeButton.x - 10 - x
        height: 38
        anchors.verticalCenter: parent.verticalCenter
        radius: 9
        color: "#0b141e"
        border.width: 1
        border.color: input.activeFocus ? bar.root.accent : bar.root.line

        Image {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            sourceSize.width: 16
            sourceSize.height: 16
            source: bar.root.iconRoot + "search.svg"
        }
        TextInput {
            id: input
            objectName: "messageSearchInput"
            activeFocusOnTab: true
            x: 38
            width: parent.width - x - 12
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            selectByMouse: true
            // The bar and its field are dark in both themes; so are the texts on them.
            color: "#F4F6FB"
            selectionColor: bar.root.accent
            selectedTextColor: bar.root.selectedText
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            Accessible.name: bar.root.tr("Поиск в сообщениях", "Search messages")
            onTextChanged: bar.backend.search_messages(input.text, bar.root.messageSearchFuzzy)
            Keys.onEscapePressed: bar.closeAndClear()
        }
        Text {
            x: 38
            anchors.verticalCenter: parent.verticalCenter
            visible: input.text.length === 0
            text: bar.root.tr("Поиск в сообщениях", "Search messages")
            color: "#9EABC0"
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
        }
    }

    // Mouse only: the keyboard reaches the same search through the field.
    Rectangle {
        id: modeButton
        objectName: "messageSearchModeButton"
        x: closeButton.x - 8 - width
        width: 104
        height: 34
        anchors.verticalCenter: parent.verticalCenter
        radius: 8
        color: bar.root.messageSearchFuzzy ? bar.root.accentDark : bar.root.surface2
        border.width: 1
        border.color: bar.root.messageSearchFuzzy ? bar.root.accent : bar.root.line

        Text {
            anchors.centerIn: parent
            objectName: "messageSearchModeLabel"
            text: bar.root.messageSearchFuzzy ? bar.root.tr("Похожие", "Similar")
                                              : bar.root.tr("Точно", "Exact")
            // The light theme's dark text cannot be read on the accent of the similar mode;
            // there it takes the nearest light colour that can.
            color: bar.root.messageSearchFuzzy && !bar.root.darkTheme ? bar.root.line
                                                                      : bar.root.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                bar.root.messageSearchFuzzy = !bar.root.messageSearchFuzzy
                bar.backend.search_messages(input.text, bar.root.messageSearchFuzzy)
            }
        }
    }

    Rectangle {
        id: closeButton
        x: bar.width - bar.root.contentGutter - width
        width: 34
        height: 34
        anchors.verticalCenter: parent.verticalCenter
        radius: 8
        color: closeArea.containsMouse ? bar.root.surface3 : "transparent"

        Image {
            anchors.centerIn: parent
            width: 16
            height: 16
            sourceSize.width: 16
            sourceSize.height: 16
            // The light theme's hover colour is too pale for the white cross.
            source: bar.root.iconRoot + (closeArea.containsMouse && !bar.root.darkTheme
                                         ? "x-secondary.svg" : "x.svg")
        }
        AccessibleMouseArea {
            id: closeArea
            objectName: "messageSearchCloseButton"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            accessibleName: bar.root.tr("Закрыть поиск", "Close search")
            onActivated: bar.closeAndClear()
        }
    }
}
