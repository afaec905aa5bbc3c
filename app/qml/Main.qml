pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Tovin

// The window: the split view with the sidebar and the chat pane, the overlays above it,
// the popups above everything, and the timers that tie them to the backend.
//
// Only what the first frame shows is made at start. The overlays, popups, menus and dialogs
// are made the first time they are needed and kept from then on (so a popup keeps what it
// held, and the activation screen its fields); each is reached through the property of its
// name, which stays null until then. Their files are loaded only then too, so the window's
// start loads none of their types and none of the modules only they use.
WindowShell {
    id: root

    property Item newChatOverlay: null
    property Item activationScreen: null
    property Item callOverlay: null
    property var messageActionMenu: null
    property var editPopup: null
    property var chatMenu: null
    property var renameDialog: null
    property var settingsPopup: null
    property var devicesPopup: null
    property var attachmentPicker: null
    property var attachmentSaveDialog: null

    // Opens the action menu of message row `index` under its bubble.
    function openMessageActions(index, selectedValue, anchorItem) {
        root.ensureMessageActionMenu().openFor(index, selectedValue, anchorItem)
    }

    // Gives the keyboard focus back to the message with `eventId`, or to the list when
    // that message is no longer shown.
    function restoreMessageFocus(eventId) {
        for (let i = 0; i < root.backend.message_count; ++i) {
            if (root.backend.message_event_id(i) !== eventId)
                continue
            messages.currentIndex = i
            const row = messages.itemAtIndex(i) as MessageBubble
            if (row !== null)
                row.focusMessage()
            else
                messages.forceActiveFocus()
            return
        }
        messages.forceActiveFocus()
    }

    // Layers from back to front: the split view, the new-chat overlay, the activation
    // screen, the call overlay; popups, menus and dialogs sit above all of them.
    SplitView {
        id: splitView
        anchors.fill: parent
        orientation: Qt.Horizontal
        // Under the activation screen nothing takes the keyboard or the pointer.
        enabled: root.backend.activated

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

            Sidebar {
                id: sidebar
                objectName: "sidebar"
                anchors.fill: parent
                root: root
                backend: root.backend
                motion: root.motion
                messages: messages
                onSettingsRequested: root.ensureSettingsPopup().open()
            }
        }

        Rectangle {
            id: chatPane
            SplitView.fillWidth: true
            color: root.surface0

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                ChatHeader {
                    id: chatHeader
                    objectName: "chatHeader"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 78
                    root: root
                    backend: root.backend
                    onSearchToggled: messageSearchBar.toggle()
                    onMenuRequested: root.ensureChatMenu().open()
                }

                MessageSearchBar {
                    id: messageSearchBar
                    objectName: "messageSearchBar"
                    Layout.fillWidth: true
                    Layout.preferredHeight: messageSearchBar.height
                    root: root
                    backend: root.backend
                    motion: root.motion
                }

                CallBanner {
                    id: callBanner
                    objectName: "callBanner"
                    Layout.fillWidth: true
                    Layout.preferredHeight: callBanner.visible ? callBanner.height : 0
                    root: root
                    backend: root.backend
                }

                // Until E2EE has started nothing can be sent, and the user is told why.
                Rectangle {
                    id: e2eeBanner
                    objectName: "e2eeBanner"
                    Layout.fillWidth: true
                    Layout.preferredHeight: visible ? 38 : 0
                    visible: !root.backend.e2ee_ready
                    color: "#251d16"

                    Text {
                        anchors.centerIn: parent
                        text: root.tr("E2EE инициализируется · открытый текст не отправляется",
                                      "Initializing E2EE · plaintext is never sent")
                        color: "#d5a66f"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.7
                    }
                }

                MessageList {
                    id: messages
                    objectName: "messages"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: root.contentGutter
                    Layout.rightMargin: root.contentGutter
                    Layout.topMargin: 14
                    Layout.bottomMargin: 8
                    root: root
                    backend: root.backend
                    motion: root.motion
                    onActionsRequested: (index, selectedValue, anchorItem) => root.openMessageActions(index, selectedValue, anchorItem)
                    onAttachmentSaveRequested: (index) => {
                        root.attachmentSaveIndex = index
                        const dialog = root.ensureAttachmentSaveDialog()
                        dialog.proposeName(root.backend.message_attachment_name(index))
                        dialog.open()
                    }
                }

                Composer {
                    id: composer
                    objectName: "composer"
                    Layout.fillWidth: true
                    Layout.preferredHeight: root.compactLayout ? 78 : 88
                    root: root
                    backend: root.backend
                    motion: root.motion
                    onAttachRequested: root.ensureAttachmentPicker().open()
                }
            }
        }
    }

    // Makes the layer, popup or dialog of `file` (beside this one) under `parent` with
    // `properties`. The file is loaded here, the first time it is needed.
    function make(file, parent, properties) {
        const component = Qt.createComponent(file)
        if (component.status !== Component.Ready) {
            console.warn(file + ": " + component.errorString())
            return null
        }
        return component.createObject(parent, properties)
    }

    // The layers above the split view: the new-chat overlay (z 15), the activation screen
    // while this device has no session (z 20) and the call overlay (z 40); popups, menus
    // and dialogs sit above all of them.
    function makeLayer(file, properties) {
        const layer = root.make(file, root.contentItem, properties) as Item
        if (layer !== null)
            layer.anchors.fill = root.contentItem
        return layer
    }

    function ensureNewChatOverlay() {
        if (root.newChatOverlay === null) {
            root.newChatOverlay = root.makeLayer("NewChatOverlay.qml", {
                objectName: "newChatOverlay", z: 15, root: root, backend: root.backend
            })
        }
        return root.newChatOverlay
    }
    // Covers the whole window until this device has a session.
    function ensureActivationScreen() {
        if (root.activationScreen === null) {
            root.activationScreen = root.makeLayer("ActivationScreen.qml", {
                objectName: "activationScreen", z: 20, root: root, backend: root.backend,
                visible: Qt.binding(() => !root.backend.activated)
            })
        }
        return root.activationScreen
    }
    function ensureCallOverlay() {
        if (root.callOverlay === null) {
            root.callOverlay = root.makeLayer("CallOverlay.qml", {
                objectName: "callOverlay", z: 40, root: root, backend: root.backend,
                motion: root.motion
            })
        }
        return root.callOverlay
    }
    function ensureMessageActionMenu() {
        if (root.messageActionMenu === null) {
            const menu = root.make("MessageActionMenu.qml", root.contentItem, {
                objectName: "messageActionMenu", root: root, backend: root.backend
            })
            menu.editRequested.connect((eventId, markdown) => root.ensureEditPopup().openFor(eventId, markdown))
            menu.focusReturned.connect((eventId) => root.restoreMessageFocus(eventId))
            root.messageActionMenu = menu
        }
        return root.messageActionMenu
    }
    function ensureEditPopup() {
        if (root.editPopup === null) {
            root.editPopup = root.make("EditPopup.qml", root.contentItem, {
                objectName: "editPopup", root: root, backend: root.backend
            })
        }
        return root.editPopup
    }
    function ensureChatMenu() {
        if (root.chatMenu === null) {
            const menu = root.make("ChatMenu.qml", root.contentItem, {
                objectName: "chatMenu", root: root, backend: root.backend, motion: root.motion
            })
            menu.searchRequested.connect(() => messageSearchBar.open())
            menu.renameRequested.connect(() => root.ensureRenameDialog().openWith(root.backend.selected_title))
            menu.settingsRequested.connect(() => root.ensureSettingsPopup().open())
            root.chatMenu = menu
        }
        return root.chatMenu
    }
    function ensureRenameDialog() {
        if (root.renameDialog === null) {
            root.renameDialog = root.make("RenameDialog.qml", root.contentItem, {
                objectName: "renameDialog", root: root, backend: root.backend, motion: root.motion
            })
        }
        return root.renameDialog
    }
    function ensureSettingsPopup() {
        if (root.settingsPopup === null) {
            const popup = root.make("SettingsPopup.qml", root.contentItem, {
                objectName: "settingsPopup", root: root, backend: root.backend, motion: root.motion
            })
            popup.devicesRequested.connect(() => root.openDevicesPopup())
            root.settingsPopup = popup
        }
        return root.settingsPopup
    }
    function ensureDevicesPopup() {
        if (root.devicesPopup === null) {
            root.devicesPopup = root.make("DevicesPopup.qml", root.contentItem, {
                objectName: "devicesPopup", root: root, backend: root.backend, motion: root.motion
            })
        }
        return root.devicesPopup
    }
    onDevicesPopupRequested: root.ensureDevicesPopup().open()

    // The composer's file picker, the platform's own dialog.
    function ensureAttachmentPicker() {
        if (root.attachmentPicker === null) {
            root.attachmentPicker = root.make("AttachmentPicker.qml", root, {
                objectName: "attachmentPicker", root: root
            })
        }
        return root.attachmentPicker
    }
    // Qt's own file dialog of this version cannot save (it offers "Open" and forgets the
    // proposed name in every other folder): attachments are saved through a dialog of ours.
    function ensureAttachmentSaveDialog() {
        if (root.attachmentSaveDialog === null) {
            const dialog = root.make("AttachmentSaveDialog.qml", root.contentItem, {
                objectName: "attachmentSaveDialog", root: root, backend: root.backend,
                motion: root.motion
            })
            // The dialog has handed the attachment to the backend.
            dialog.accepted.connect(() => {
                root.attachmentSaveIndex = -1
            })
            root.attachmentSaveDialog = dialog
        }
        return root.attachmentSaveDialog
    }

    // The overlays appear by their own bindings once made: the new-chat overlay when asked
    // for, the activation screen while there is no session, the call overlay while a call
    // runs or rings in.
    function ensureNeededLayers() {
        if (root.showNewChat)
            root.ensureNewChatOverlay()
        if (!root.backend.activated)
            root.ensureActivationScreen()
        if (root.backend.activated && (root.backend.call_active || root.backend.incoming_call))
            root.ensureCallOverlay()
    }
    onShowNewChatChanged: root.ensureNeededLayers()
    Component.onCompleted: root.ensureNeededLayers()

    // Marks the newest message read shortly after start, activation or new rows, once the
    // list has settled at its end.
    Timer {
        id: initialTailRead
        interval: 180
        onTriggered: {
            if (root.backend.activated && root.active && messages.visible && messages.followTail
                    && !messages.restoring)
                messages.markTailRead()
        }
    }

    // The presence of the selected direct peer: at once, then every 10 s.
    Timer {
        id: presenceTimer
        interval: 10000
        repeat: true
        triggeredOnStart: true
        running: root.backend.activated && root.backend.selected_peer_id !== ""
        onTriggered: root.backend.refresh_presence()
    }

    Timer {
        id: recordingClock
        interval: 100
        repeat: true
        running: root.backend.recording
        onTriggered: root.recordingElapsedMs += 100
    }

    // Calls. While one runs the backend is asked for its state and the clock counts; while
    // one rings, in or out, the ring sounds at once and then every 2.2 s.
    Timer {
        id: callStatePoll
        objectName: "callStatePoll"
        interval: 400
        repeat: true
        // Also while an offer rings in, so one that expires stops ringing.
        running: root.backend.call_active || root.backend.incoming_call
        onTriggered: root.backend.refresh_call_state()
    }

    Timer {
        id: callClock
        objectName: "callClock"
        interval: 1000
        repeat: true
        running: root.backend.call_active
        onTriggered: root.callSeconds += 1
    }

    Timer {
        id: ringTimer
        objectName: "ringTimer"
        interval: 2200
        repeat: true
        triggeredOnStart: true
        running: root.backend.call_phase === "dialing" || root.backend.call_phase === "incoming"
        onTriggered: root.backend.play_ui_sound("call_ring")
    }

    // How a call ended is announced once per change of phase: the same failure twice in a
    // row is one phase and sounds once. The outcome stays on the banner for 6.5 s.
    Timer {
        id: callPhaseWatcher
        objectName: "callPhaseWatcher"
        interval: 150
        repeat: true
        running: true
        onTriggered: {
            const phase = root.backend.call_phase
            if (phase === root.previousCallPhase)
                return
            root.previousCallPhase = phase
            if (phase === "ended" || phase === "declined" || phase === "missed") {
                root.backend.play_ui_sound("call_end")
                callFeedback.restart()
            } else if (phase === "privacy_error" || phase === "network_error") {
                root.backend.play_ui_sound("error")
                callFeedback.restart()
            }
        }
    }

    Timer {
        id: callFeedback
        objectName: "callFeedback"
        interval: 6500
        onTriggered: root.backend.dismiss_call_feedback()
    }

    // The tail is also read when the window comes to the front: messages that came in
    // while it was in the background are marked read once the reader can see them, and
    // at start the window becomes active only after the lists were loaded.
    onActiveChanged: {
        if (root.active)
            initialTailRead.restart()
    }

    Connections {
        target: root.backend
        function onActivatedChanged() {
            root.ensureNeededLayers()
            if (root.backend.activated)
                initialTailRead.restart()
        }
        function onCall_activeChanged() {
            root.ensureNeededLayers()
        }
        function onIncoming_callChanged() {
            root.ensureNeededLayers()
        }
        function onMessage_countChanged() {
            if (root.backend.message_count > 0)
                initialTailRead.restart()
        }
        // A recording the backend ended on its own must not leave the lock set for the
        // next press.
        function onRecordingChanged() {
            if (!root.backend.recording)
                root.recordLocked = false
        }
    }
}
