import QtQuick
import QtQuick.Controls.Basic

// The filled button of a form's main action.
Button {
    id: button

    required property WindowShell root

    implicitHeight: 48
    height: 48
    font.family: "Segoe UI Variable"
    font.pixelSize: 14
    font.weight: Font.DemiBold
    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        // The dark text cannot be read on the light theme's accent nor on the pressed blue:
        // there it takes the nearest palette colour that reads, white.
        color: button.down || (!button.hovered && !button.root.darkTheme) ? "#FFFFFF"
                                                                         : "#07110e"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 11
        color: !button.enabled ? "#32465a"
             : button.down ? "#267acb"
             : button.hovered ? "#4aa3f4"
             : button.root.accent
        Behavior on color { ColorAnimation { duration: 120 } }
    }
}
