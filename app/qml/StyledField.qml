import QtQuick
import QtQuick.Controls.Basic

// The text field of the forms and dialogs.
TextField {
    id: field

    required property WindowShell root

    color: field.root.textPrimary
    placeholderTextColor: field.root.textSecondary
    selectionColor: field.root.accent
    selectedTextColor: field.root.surface0
    font.family: "Segoe UI Variable"
    font.pixelSize: 14
    leftPadding: 16
    rightPadding: 16
    topPadding: 13
    bottomPadding: 13
    background: Rectangle {
        radius: 11
        color: field.activeFocus ? "#172431" : "#131d28"
        border.width: 1
        border.color: field.activeFocus ? field.root.accent : field.root.line
        Behavior on border.color { ColorAnimation { duration: 140 } }
    }
}
