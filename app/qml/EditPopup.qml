pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quorvel.Tovin

// Changes the text of an own message. The text is sent as typed, leading blanks
// included; a text of only blanks is refused here. An edit that never reaches the outbox
// comes back: refused at once, the popup stays open with it; failed later, the popup opens
// with it again as soon as it is free.
Popup {
    id: popup

    required property WindowShell root
    required property ChatBackend backend

    readonly property alias field: field
    readonly property bool canSave: popup.root.trimmed(field.text) !== ""
    // Edits the backend gave back, as [event id, text], oldest first, waiting for the popup.
    property var returnedEdits: []
    property bool handingOver: false

    function openFor(eventId, text) {
        popup.root.editMessageEventId = eventId
        field.text = text
        popup.open()
        field.forceActiveFocus()
    }

    function takeReturned() {
        for (let back = popup.backend.take_returned_edit(); back.length === 2;
             back = popup.backend.take_returned_edit()) {
            popup.returnedEdits.push(back)
        }
    }

    // Opens the popup with the oldest edit given back, unless it is busy with another.
    function showReturned() {
        if (popup.handingOver || popup.visible)
            return
        popup.takeReturned()
        const next = popup.returnedEdits.shift()
        if (next !== undefined)
            popup.openFor(next[0], next[1])
    }

    function save() {
        if (!popup.canSave)
            return
        // Edits given back before wait behind this one; what comes back now is this edit,
        // refused at once: the popup stays open with the text as typed, the status says why.
        popup.takeReturned()
        popup.handingOver = true
        popup.backend.edit_message_by_id(popup.root.editMessageEventId, field.text)
        popup.handingOver = false
        if (popup.backend.take_returned_edit().length === 2)
            return
        popup.close()
    }

    onClosed: popup.showReturned()

    Connections {
        target: popup.backend
        function onMessage_revisionChanged() {
            popup.showReturned()
        }
        function onStatusChanged() {
            popup.showReturned()
        }
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, popup.root.width - 40)
    height: 188
    padding: 20
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: popup.root.surface1
        border.width: 1
        border.color: popup.root.line
        radius: 14
    }

    Column {
        width: parent.width
        spacing: 14

        Text {
            text: popup.root.tr("Изменить сообщение", "Edit message")
            color: popup.root.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        StyledField {
            id: field
            objectName: "editField"
            root: popup.root
            width: parent.width
            Keys.onReturnPressed: popup.save()
            // The field is one line: whatever is pasted into it, a line break becomes a
            // blank. The text before an edit is the one last shown (an edit is announced
            // before the new text is).
            property string shownText: ""
            onTextChanged: field.shownText = field.text
            onTextEdited: popup.root.keepEditOnOneLine(field, field.shownText)
        }

        Row {
            anchors.right: parent.right
            spacing: 8

            Button {
                id: cancelButton
                objectName: "editCancelButton"
                flat: true
                text: popup.root.tr("Отмена", "Cancel")
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: popup.root.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: popup.close()
            }
            Button {
                objectName: "editSaveButton"
                enabled: popup.canSave
                text: popup.root.tr("Сохранить", "Save")
                onClicked: popup.save()
            }
        }
    }
}
