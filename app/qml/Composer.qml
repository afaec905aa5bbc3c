pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// The bottom row of the chat pane: the text input, the attach button and the one action
// button that sends a text or, with an empty text, records a voice note by press and hold
// (slide left to cancel, slide up to lock).
Rectangle {
    id: composer

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    signal attachRequested()

    readonly property alias input: input
    readonly property bool hasText: composer.root.trimmed(input.text) !== ""
    readonly property bool actionEnabled: composer.backend.conversation_count > 0
                                          && composer.backend.e2ee_ready
                                          && !composer.backend.busy
                                          && !composer.backend.playing_voice
    // Return sends while an earlier send is still handed over (sends overlap and keep the
    // order they were typed in); only the action button waits for `busy`.
    readonly property bool returnSends: composer.backend.conversation_count > 0
                                        && composer.backend.e2ee_ready
                                        && !composer.backend.playing_voice
    readonly property bool attachEnabled: composer.backend.conversation_count > 0
                                          && composer.backend.e2ee_ready
                                          && !composer.backend.busy
    readonly property bool showSendIcon: composer.hasText || composer.root.recordLocked

    color: composer.root.surface1
    border.width: 1
    border.color: composer.root.line

    // Set while a send is handed over, so that what the backend gives back meanwhile is
    // taken by send() itself.
    property bool handingOver: false
    // What was typed and not sent, per conversation: each conversation has a composer of its
    // own, so a text only ever goes to the one it was written in. `draftOf` is the
    // conversation whose text the input holds.
    property var drafts: ({})
    property string draftOf: ""

    // Hands the text to the backend. A text handed over is its conversation's from then on
    // and shows as a pending message; one refused at once (too long, no recipients, no E2EE
    // key) comes back at once, so it stays for the user to correct. The sound marks a message
    // handed over.
    function send() {
        const text = input.text
        if (composer.root.trimmed(text) === "")
            return
        composer.handingOver = true
        input.clear()
        composer.backend.send_message(text)
        composer.handingOver = false
        if (composer.takeReturned() !== text)
            composer.backend.play_ui_sound("message_out")
    }

    // A text the backend gave back for the conversation shown (one that can never be sent as
    // it is) comes into the input when the input is empty, one at a time, never joined to
    // other text; the others wait for their turn. The text taken, or "".
    function takeReturned() {
        if (input.text.length !== 0)
            return ""
        const text = composer.backend.take_returned_message()
        if (text !== "") {
            input.text = text
            input.cursorPosition = text.length
        }
        return text
    }

    // Keeps the input's text with its conversation when another one is shown, and brings
    // back the shown one's.
    function followSelection() {
        const shown = composer.backend.selected_conversation_id()
        if (shown !== composer.draftOf) {
            if (composer.draftOf !== "") {
                if (input.text !== "")
                    composer.drafts[composer.draftOf] = input.text
                else
                    delete composer.drafts[composer.draftOf]
            }
            composer.draftOf = shown
            const draft = composer.drafts[shown]
            delete composer.drafts[shown]
            input.text = draft === undefined ? "" : draft
        }
        composer.takeReturned()
    }

    Component.onCompleted: composer.followSelection()

    Connections {
        target: composer.backend
        function onMessage_revisionChanged() {
            if (!composer.handingOver)
                composer.followSelection()
        }
        function onConversation_revisionChanged() {
            if (!composer.handingOver)
                composer.followSelection()
        }
        function onStatusChanged() {
            if (!composer.handingOver)
                composer.takeReturned()
        }
    }

    // The clipboard's text, read through a hidden multi-line editor that keeps the line
    // breaks, pasted with each break turned into a blank.
    function pasteAsOneLine() {
        if (input.readOnly || !input.enabled)
            return
        pasteBuffer.paste()
        const text = composer.root.oneLine(pasteBuffer.text)
        pasteBuffer.clear()
        if (text === "")
            return
        if (input.selectedText !== "")
            input.remove(input.selectionStart, input.selectionEnd)
        input.insert(input.cursorPosition, text)
    }

    TextEdit {
        id: pasteBuffer
        visible: false
        textFormat: TextEdit.PlainText
    }

    Rectangle {
        id: field
        x: composer.root.contentGutter
        width: parent.width - 2 * composer.root.contentGutter
        height: 54
        anchors.verticalCenter: parent.verticalCenter
        radius: 16
        color: composer.root.surface2
        border.color: input.activeFocus ? composer.root.accent : composer.root.line
        border.width: input.activeFocus ? 2 : 1
        Behavior on border.color {
            ColorAnimation { duration: composer.motion.hover }
        }
        Behavior on border.width {
            NumberAnimation { duration: composer.motion.hover }
        }

        Rectangle {
            id: attachButton
            x: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 42
            height: 42
            radius: 12
            visible: !composer.backend.recording
            color: attachArea.containsMouse ? composer.root.surface3 : "transparent"

            Text {
                anchors.centerIn: parent
                visible: !composer.backend.busy
                text: "＋"
                color: composer.root.accent
                font.pixelSize: 25
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 25
                height: 25
                visible: composer.backend.busy
                running: composer.backend.busy
            }
            AccessibleMouseArea {
                id: attachArea
                objectName: "attachButton"
                anchors.fill: parent
                enabled: composer.attachEnabled
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                accessibleName: composer.root.tr("Прикрепить файл", "Attach file")
                onActivated: composer.attachRequested()
                ToolTip.visible: attachArea.containsMouse
                ToolTip.delay: 450
                ToolTip.text: attachArea.accessibleName
            }
        }

        TextInput {
            id: input
            objectName: "composerInput"
            activeFocusOnTab: true
            x: 62
            width: parent.width - 124
            anchors.verticalCenter: parent.verticalCenter
            visible: !composer.backend.recording
            enabled: composer.backend.conversation_count > 0
            clip: true
            selectByMouse: true
            color: composer.root.textPrimary
            selectionColor: composer.root.accent
            selectedTextColor: composer.root.selectedText
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            Accessible.name: composer.root.tr("Написать сообщение…", "Write a message…")
            onTextChanged: {
                input.shownText = input.text
                if (input.text.length === 0 && !composer.handingOver)
                    composer.takeReturned()
            }
            // The text before an edit: an edit is announced before the new text is.
            property string shownText: ""
            // A paste the keys do not make (the X11 selection's middle click) keeps its
            // words apart too.
            onTextEdited: composer.root.keepEditOnOneLine(input, input.shownText)
            // The composer is one line. Pasted text keeps its words apart: each line break
            // in it becomes a blank (the input would drop it and glue the lines together).
            Keys.onPressed: (event) => {
                if (event.matches(StandardKey.Paste)) {
                    composer.pasteAsOneLine()
                    event.accepted = true
                }
            }
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier) {
                    event.accepted = false
                    return
                }
                if (composer.hasText && composer.returnSends)
                    composer.send()
                event.accepted = true
            }
        }
        Text {
            x: 62
            anchors.verticalCenter: parent.verticalCenter
            visible: input.visible && input.text.length === 0 && !input.activeFocus
            text: composer.root.tr("Написать сообщение…", "Write a message…")
            color: composer.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
        }

        Row {
            id: recordingRow
            objectName: "recordingRow"
            x: 54
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            visible: composer.backend.recording

            Rectangle {
                id: recordingDot
                anchors.verticalCenter: parent.verticalCenter
                width: 9
                height: 9
                radius: 4.5
                color: "#ef5b5b"

                SequentialAnimation {
                    running: composer.backend.recording && !composer.motion.reduced
                    loops: Animation.Infinite
                    onRunningChanged: {
                        if (!running)
                            recordingDot.opacity = 1
                    }
                    NumberAnimation {
                        target: recordingDot
                        property: "opacity"
                        to: 0.25
                        duration: 520
                    }
                    NumberAnimation {
                        target: recordingDot
                        property: "opacity"
                        to: 1
                        duration: 520
                    }
                }
            }
            Text {
                objectName: "recordingClock"
                anchors.verticalCenter: parent.verticalCenter
                text: composer.root.formatRecording(composer.root.recordingElapsedMs)
                color: composer.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "recordingHint"
                anchors.verticalCenter: parent.verticalCenter
                text: composer.root.recordLocked
                      ? composer.root.tr("Запись закреплена", "Recording locked")
                      : composer.root.recordCancelling
                        ? composer.root.tr("Отпустите для отмены", "Release to cancel")
                        : composer.root.tr("↑ для фиксации · ← отмена", "↑ lock · ← cancel")
                color: composer.root.recordCancelling ? "#ff8991" : composer.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 13
            }
            Item {
                visible: composer.root.recordLocked
                width: 72
                height: 44

                Text {
                    anchors.centerIn: parent
                    text: composer.root.tr("Отмена", "Cancel")
                    color: "#ff8991"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                AccessibleMouseArea {
                    objectName: "recordingCancelButton"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: composer.root.tr("Отмена", "Cancel")
                    onActivated: {
                        composer.root.recordLocked = false
                        composer.backend.cancel_voice_recording()
                    }
                }
            }
        }

        // The pulse of a locked recording wraps the button so that it does not fight the
        // press scale.
        Item {
            id: actionPulse
            anchors.right: parent.right
            anchors.rightMargin: 7
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44

            SequentialAnimation {
                running: composer.backend.recording && composer.root.recordLocked
                         && !composer.motion.reduced
                loops: Animation.Infinite
                onRunningChanged: {
                    if (!running)
                        actionPulse.scale = 1
                }
                NumberAnimation {
                    target: actionPulse
                    property: "scale"
                    to: 1.08
                    duration: 620
                    easing.type: Easing.InOutSine
                }
                NumberAnimation {
                    target: actionPulse
                    property: "scale"
                    to: 1
                    duration: 620
                    easing.type: Easing.InOutSine
                }
            }

            Rectangle {
                id: actionButton
                objectName: "actionButton"
                anchors.fill: parent
                radius: 13
                color: composer.backend.recording
                       ? (composer.root.recordCancelling ? "#d95361" : "#e1606a")
                       : (actionArea.containsMouse ? "#4aa3f4" : composer.root.accent)
                scale: actionArea.pressed && !composer.root.recordLocked && !composer.motion.reduced
                       ? 1.12 : 1
                Behavior on color {
                    ColorAnimation { duration: composer.motion.hover }
                }
                Behavior on scale {
                    NumberAnimation {
                        duration: 140
                        easing.type: Easing.OutCubic
                    }
                }

                Image {
                    objectName: "micIcon"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    sourceSize.width: 20
                    sourceSize.height: 20
                    source: composer.root.iconRoot + "mic-primary.svg"
                    opacity: composer.showSendIcon ? 0 : 1
                    scale: composer.showSendIcon && !composer.motion.reduced ? 0.65 : 1
                    rotation: composer.showSendIcon && !composer.motion.reduced ? -35 : 0
                    Behavior on opacity {
                        NumberAnimation { duration: composer.motion.badge }
                    }
                    Behavior on scale {
                        NumberAnimation {
                            duration: composer.motion.badge
                            easing.type: composer.motion.enterEasing
                        }
                    }
                    Behavior on rotation {
                        NumberAnimation {
                            duration: 170
                            easing.type: Easing.OutCubic
                        }
                    }
                }
                Image {
                    objectName: "sendIcon"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    sourceSize.width: 20
                    sourceSize.height: 20
                    source: composer.root.iconRoot + "send.svg"
                    opacity: composer.showSendIcon ? 1 : 0
                    scale: !composer.showSendIcon && !composer.motion.reduced ? 0.65 : 1
                    rotation: !composer.showSendIcon && !composer.motion.reduced ? 35 : 0
                    Behavior on opacity {
                        NumberAnimation { duration: composer.motion.badge }
                    }
                    Behavior on scale {
                        NumberAnimation {
                            duration: composer.motion.badge
                            easing.type: composer.motion.enterEasing
                        }
                    }
                    Behavior on rotation {
                        NumberAnimation {
                            duration: 170
                            easing.type: Easing.OutCubic
                        }
                    }
                }

                AccessibleMouseArea {
                    id: actionArea
                    objectName: "actionArea"
                    anchors.fill: parent
                    enabled: composer.actionEnabled
                    // The press belongs to the button: a drag over it never scrolls anything.
                    preventStealing: true
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    accessibleName: composer.showSendIcon
                                    ? composer.root.tr("Отправить сообщение", "Send message")
                                    : composer.root.tr("Записать голосовое сообщение",
                                                       "Record a voice message")

                    onPressed: (mouse) => {
                        if (composer.root.recordLocked && composer.backend.recording) {
                            composer.root.recordLocked = false
                            composer.root.recordCancelling = false
                            composer.backend.finish_voice_recording()
                            return
                        }
                        if (composer.hasText)
                            return
                        composer.root.recordingElapsedMs = 0
                        composer.root.recordPressX = mouse.x
                        composer.root.recordPressY = mouse.y
                        composer.root.recordCancelling = false
                        composer.backend.start_voice_recording()
                    }
                    onPositionChanged: (mouse) => {
                        if (!actionArea.pressed || composer.root.recordLocked
                                || !composer.backend.recording)
                            return
                        const dx = mouse.x - composer.root.recordPressX
                        const dy = mouse.y - composer.root.recordPressY
                        composer.root.recordCancelling = dx < -88
                        if (dy < -72) {
                            composer.root.recordLocked = true
                            composer.root.recordCancelling = false
                        }
                    }
                    onReleased: {
                        if (composer.backend.recording && !composer.root.recordLocked) {
                            if (composer.root.recordCancelling)
                                composer.backend.cancel_voice_recording()
                            else
                                composer.backend.finish_voice_recording()
                        }
                        composer.root.recordCancelling = false
                    }
                    onCanceled: {
                        if (composer.backend.recording && !composer.root.recordLocked)
                            composer.backend.cancel_voice_recording()
                        composer.root.recordCancelling = false
                    }
                    onActivated: {
                        if (composer.hasText) {
                            composer.send()
                        } else if (composer.root.recordLocked && composer.backend.recording) {
                            composer.root.recordLocked = false
                            composer.backend.finish_voice_recording()
                        }
                    }
                }
            }
        }
    }
}
