import QtQuick

// The clickable surface of every icon button: mouse, Tab focus, Space and Return, and a
// button for assistive technology. A MouseArea's `enabled` only stops mouse handling, so a
// disabled one also leaves the Tab order and ignores the keys.
MouseArea {
    id: area

    required property string accessibleName
    signal activated()

    function activate() {
        if (area.enabled)
            area.activated()
    }

    hoverEnabled: true
    activeFocusOnTab: area.enabled
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: area.activate()
    onClicked: area.activate()
    Keys.onSpacePressed: area.activate()
    Keys.onReturnPressed: area.activate()
}
