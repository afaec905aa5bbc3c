import QtQuick

// One choice of a settings row (a theme, a motion mode, a language): lit while it is the
// current value, activated by click, Space or Return, and reachable with Tab.
Rectangle {
    id: choice

    required property WindowShell root
    required property string label
    required property bool checked

    signal activated()

    implicitWidth: Math.max(64, caption.implicitWidth + 24)
    implicitHeight: 28
    radius: 8
    // The dark theme's dark accent is too light for the light caption: the lit choice takes
    // the nearest palette colour it reads on, the light theme's dark accent.
    color: choice.checked ? (choice.root.darkTheme ? "#4357CF" : choice.root.accentDark)
         : choiceArea.containsMouse ? choice.root.surface3
         : choice.root.surface2
    border.width: 1
    border.color: choice.checked || choiceArea.activeFocus ? choice.root.accent : choice.root.line

    Text {
        id: caption
        anchors.centerIn: parent
        text: choice.label
        // Light on the lit choice in both themes, where the fill is a dark accent.
        color: choice.checked ? "#F4F6FB" : choice.root.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 12
        font.weight: choice.checked ? Font.DemiBold : Font.Normal
    }

    AccessibleMouseArea {
        id: choiceArea
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        accessibleName: choice.label
        Accessible.checkable: true
        Accessible.checked: choice.checked
        onActivated: choice.activated()
    }
}
