pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quorvel.Tovin

// The action menu of one message: copy the selection, the text or the Markdown, and
// edit an own text message. It is filled anew each time it opens; closing it returns the
// keyboard focus to the message unless the user went on to edit it.
Popup {
    id: menu

    required property WindowShell root
    required property ChatBackend backend

    property string eventId: ""
    property string selectedValue: ""
    property string plainValue: ""
    property string markdownValue: ""
    property bool ownValue: false
    property bool restoreOnClose: true

    signal editRequested(string eventId, string markdown)
    signal focusReturned(string eventId)

    readonly property bool canCopySelection: menu.selectedValue !== ""
    readonly property bool canCopyMarkdown: menu.markdownValue !== ""
    readonly property bool canEdit: menu.ownValue && menu.markdownValue !== ""
    readonly property int entryCount: 1 + (menu.canCopySelection ? 1 : 0)
                                      + (menu.canCopyMarkdown ? 1 : 0) + (menu.canEdit ? 1 : 0)

    function openFor(index, selectedValue, anchorItem) {
        menu.eventId = menu.backend.message_event_id(index)
        menu.selectedValue = selectedValue
        menu.plainValue = menu.backend.message_plain_text(index)
        menu.markdownValue = menu.backend.message_markdown_source(index)
        menu.ownValue = menu.backend.message_is_own(index)
        menu.restoreOnClose = true
        const point = anchorItem.mapToItem(null, 20, anchorItem.height)
        menu.x = Math.min(point.x, menu.root.width - menu.width - 8)
        menu.y = Math.min(point.y, menu.root.height - menu.height - 8)
        menu.open()
    }

    onOpened: {
        const first = menu.canCopySelection ? copySelectionEntry : copyTextEntry
        first.focusEntry()
    }
    onClosed: {
        if (menu.restoreOnClose)
            menu.focusReturned(menu.eventId)
        menu.restoreOnClose = true
    }

    parent: T.Overlay.overlay
    width: 240
    height: 2 * padding + 44 * entryCount
    padding: 8
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: menu.root.surface1
        border.width: 1
        border.color: menu.root.line
        radius: 8
    }

    Column {
        width: parent.width
        MenuEntry {
            id: copySelectionEntry
            objectName: "copySelectionEntry"
            root: menu.root
            width: 224
            visible: menu.canCopySelection
            label: menu.root.tr("Копировать выделенное", "Copy selection")
            onActivated: {
                menu.root.copyText(menu.selectedValue)
                menu.close()
            }
        }
        MenuEntry {
            id: copyTextEntry
            objectName: "copyTextEntry"
            root: menu.root
            width: 224
            label: menu.root.tr("Копировать текст", "Copy text")
            onActivated: {
                menu.root.copyText(menu.plainValue)
                menu.close()
            }
        }
        MenuEntry {
            objectName: "copyMarkdownEntry"
            root: menu.root
            width: 224
            visible: menu.canCopyMarkdown
            label: menu.root.tr("Копировать Markdown", "Copy Markdown")
            onActivated: {
                menu.root.copyText(menu.markdownValue)
                menu.close()
            }
        }
        MenuEntry {
            objectName: "editEntry"
            root: menu.root
            width: 224
            visible: menu.canEdit
            label: menu.root.tr("Редактировать", "Edit")
            onActivated: {
                menu.restoreOnClose = false
                menu.close()
                menu.editRequested(menu.eventId, menu.markdownValue)
            }
        }
    }
}
