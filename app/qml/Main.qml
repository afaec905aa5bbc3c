pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Quorvel.Tovin

ApplicationWindow {
    id: root

    width: 1180
    height: 760
    minimumWidth: 780
    minimumHeight: 520
    visible: true
    title: "Quorvel"
    color: root.surface0

    readonly property bool compactLayout: root.width < 1040
    readonly property int contentGutter: compactLayout ? 12 : 20
    readonly property string iconRoot: "qrc:/qt/qml/Quorvel/Tovin/assets/icons/"

    // Composer: file dialogs and the voice-recording gesture.
    property int attachmentSaveIndex: -1
    property int recordingElapsedMs: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0
    // Calls.
    property int callSeconds: 0
    property string previousCallPhase: "idle"
    // Sidebar and the new-chat overlay.
    property bool showNewChat: false
    property bool newChatIsGroup: false
    property int sidebarWidth: 292
    // Chat header: message search.
    property bool showMessageSearch: false
    property bool messageSearchFuzzy: false
    // Message editing.
    property string editMessageEventId: ""
    // Activation screen.
    property int activationStep: 0

    // Theme. The desktop's light/dark preference reaches the application palette (the
    // shell reads it from the desktop portal); its window colour tells which one it is.
    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    readonly property bool systemDark: systemPalette.window.hslLightness < 0.5
    readonly property bool darkTheme: backend.theme === "dark"
                                      || (backend.theme === "system" && systemDark)

    readonly property color surface0: darkTheme ? "#0C1220" : "#F5F7FB"
    readonly property color surface1: darkTheme ? "#121B2B" : "#FFFFFF"
    readonly property color surface2: darkTheme ? "#1C2940" : "#EDF1F7"
    readonly property color surface3: darkTheme ? "#182338" : "#E8EBFF"
    readonly property color line: darkTheme ? "#2A3952" : "#D8E0EC"
    readonly property color textPrimary: darkTheme ? "#F4F6FB" : "#172033"
    readonly property color textSecondary: darkTheme ? "#9EABC0" : "#5E6B80"
    readonly property color accent: darkTheme ? "#8291FF" : "#5267E8"
    readonly property color accentDark: darkTheme ? "#6C7CF2" : "#4357CF"
    readonly property color outgoing: darkTheme ? "#28365F" : "#E8EBFF"
    readonly property color incoming: surface1

    ChatBackend {
        id: backend
        Component.onCompleted: {
            backend.check_server()
            backend.start_sync()
        }
        // The backend starts one sync loop only; repeated calls are harmless.
        onActivatedChanged: {
            if (backend.activated)
                backend.start_sync()
        }
    }

    MotionPolicy {
        id: motion
        reduced: backend.reduced_motion
    }

    // The backend raises notifications only while the window is not in front of the user:
    // visible means active and not minimised.
    function reportVisibility() {
        backend.set_app_visible(root.active && root.visibility !== Window.Minimized)
    }
    onActiveChanged: reportVisibility()
    onVisibilityChanged: reportVisibility()
    Component.onCompleted: reportVisibility()

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    function copyText(value) {
        clipboardEditor.text = value
        clipboardEditor.selectAll()
        clipboardEditor.copy()
        clipboardEditor.deselect()
        clipboardEditor.text = ""
    }

    function twoDigits(value) {
        return (value < 10 ? "0" : "") + value
    }

    function formatDuration(seconds) {
        const minutes = Math.floor(seconds / 60)
        return twoDigits(minutes) + ":" + twoDigits(Math.floor(seconds - minutes * 60))
    }

    function formatRecording(milliseconds) {
        if (milliseconds < 1000)
            return "00:00." + Math.floor(milliseconds / 100)
        return formatDuration(Math.floor(milliseconds / 1000))
    }

    function voiceLabel(value) {
        return String(value).replace(/^▶\s*/, "")
    }

    // Copies through a hidden editor: the clipboard is reached without a helper object.
    TextEdit {
        id: clipboardEditor
        visible: false
        textFormat: TextEdit.PlainText
    }

    component InitialAvatar: Rectangle {
        id: avatar
        required property string initials
        property color avatarColor: "#31546d"

        width: 46
        height: 46
        radius: 15
        color: avatarColor

        Text {
            anchors.centerIn: parent
            text: avatar.initials
            color: "#f7fbfc"
            font.family: "Segoe UI Variable"
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
    }

    component StyledField: TextField {
        id: field
        color: root.textPrimary
        placeholderTextColor: root.textSecondary
        selectionColor: root.accent
        selectedTextColor: root.surface0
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
            border.color: field.activeFocus ? root.accent : root.line
            Behavior on border.color { ColorAnimation { duration: 140 } }
        }
    }

    component PrimaryButton: Button {
        id: button
        implicitHeight: 48
        height: 48
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        contentItem: Text {
            text: button.text
            font: button.font
            color: "#07110e"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 11
            color: !button.enabled ? "#32465a"
                 : button.down ? "#267acb"
                 : button.hovered ? "#4aa3f4"
                 : root.accent
            Behavior on color { ColorAnimation { duration: 120 } }
        }
    }

    // The clickable surface of every icon button: mouse, Tab focus, Space and Return, and a
    // button for assistive technology.
    component AccessibleMouseArea: MouseArea {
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

    // Layers from back to front: the split view, the new-chat overlay, the activation
    // screen, the call overlay; popups, menus and dialogs sit above all of them.
    SplitView {
        id: splitView
        anchors.fill: parent
        orientation: Qt.Horizontal

        // One handle only, so the view's resizing state is this handle being dragged.
        handle: Rectangle {
            implicitWidth: 5
            implicitHeight: 5
            color: splitView.resizing ? root.accent
                 : handleHover.hovered ? "#36536b"
                 : root.line
            Behavior on color { ColorAnimation { duration: 100 } }

            HoverHandler {
                id: handleHover
            }
        }

        Rectangle {
            id: sidebarPane
            SplitView.preferredWidth: root.compactLayout ? 270 : root.sidebarWidth
            SplitView.minimumWidth: 226
            SplitView.maximumWidth: Math.min(380, root.width * 0.42)
            color: root.surface1
        }

        Rectangle {
            id: chatPane
            SplitView.fillWidth: true
            color: root.surface0
        }
    }

    Item {
        id: newChatOverlay
        anchors.fill: parent
        z: 15
        visible: backend.activated && root.showNewChat
    }

    Item {
        id: activationScreen
        anchors.fill: parent
        z: 20
        visible: !backend.activated
    }

    Item {
        id: callOverlay
        anchors.fill: parent
        z: 40
        visible: backend.activated && (backend.call_active || backend.incoming_call)
    }
}
