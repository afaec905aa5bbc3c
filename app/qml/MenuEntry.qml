import QtQuick

// One entry of the chat menu and the message action menu: a label on a row that lights
// up under the pointer, reachable with Tab and activated by click, Space or Return.
Rectangle {
    id: entry

    required property WindowShell root
    required property string label

    signal activated()

    height: 44
    radius: 6
    color: entryArea.containsMouse ? entry.root.surface2 : "transparent"

    Text {
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 28
        text: entry.label
        elide: Text.ElideRight
        color: entry.root.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
    }

    AccessibleMouseArea {
        id: entryArea
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        accessibleName: entry.label
        onActivated: entry.activated()
    }

    function focusEntry() {
        entryArea.forceActiveFocus()
    }
}
