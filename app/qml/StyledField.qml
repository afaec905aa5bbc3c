import QtQuick
import QtQuick.Controls.Basic

// The text field of the forms and dialogs.
TextField {
    id: field

    required property WindowShell root

    // The field stays dark in both themes, so its texts keep the light colours of the
    // dark palette: the light theme's dark text could not be read on it.
    color: "#F4F6FB"
    placeholderTextColor: "#9EABC0"
    selectionColor: field.root.accent
    selectedTextColor: field.root.selectedText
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
