import QtQuick

// The clickable surface of every icon button: mouse, Tab focus, Space and Return, and a
// button for assistive technology.
MouseArea {
    id: area

    required property string accessibleName
    signal activated()

    hoverEnabled: true
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: area.activated()
    onClicked: area.activated()
    Keys.onSpacePressed: area.activated()
    Keys.onReturnPressed: area.activated()
}
