pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// The message window of the selected conversation. It follows the newest message while
// the reader is at the bottom, restores each conversation's reading position, loads older
// messages at the top and marks messages read only when the newest one is in view.
ListView {
    id: list

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    signal actionsRequested(int index, string selectedValue, Item anchorItem)
    signal attachmentSaveRequested(int index)

    property bool followTail: true
    property bool restoring: false
    property bool loadingOlder: false
    property real heightBeforeOlder: 0

    // Between a change of the rows and the moment the list has put itself in place again:
    // the row that stood at the top of the view (its event id and its distance from the
    // top edge), taken from the rows as they were shown before the change.
    property bool settling: false
    property string anchorEventId: ""
    property real anchorOffset: 0
    // Rows from this index on came in while the list followed the tail and fade in.
    property int arrivalFrom: -1
    property string lastEventId: ""
    // The list has had its size and made its rows.
    property bool sized: false

    spacing: 8
    clip: true
    cacheBuffer: 800
    currentIndex: -1
    highlightFollowsCurrentItem: false
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    model: 0

    ScrollBar.vertical: ScrollBar {
        id: scrollBar
        policy: ScrollBar.AsNeeded
        // Dragging the bar is a user scroll like a drag of the content.
        onPressedChanged: {
            if (!scrollBar.pressed)
                list.userScrollEnded()
        }
    }

    delegate: MessageBubble {
        objectName: "messageRow"
        root: list.root
        backend: list.backend
        motion: list.motion
        width: list.width
        arriving: list.arrivalFrom >= 0 && index >= list.arrivalFrom
        onActionsRequested: (index, selectedValue, anchorItem) => list.actionsRequested(index, selectedValue, anchorItem)
        onAttachmentSaveRequested: (index) => list.attachmentSaveRequested(index)
    }

    function nearBottom() {
        return list.contentY + list.height >= list.originY + list.contentHeight - 48
    }

    // The row at the top of the view. The probe point may fall into the spacing between two
    // rows; the row just below the gap is then the top one, never "no row".
    function topIndex() {
        const index = list.indexAt(8, list.contentY + 8)
        return index >= 0 ? index : list.indexAt(8, list.contentY + 8 + list.spacing)
    }

    function savePosition() {
        const index = list.topIndex()
        list.backend.save_message_position(index < 0 ? 0 : index, list.nearBottom())
    }

    function restorePosition() {
        list.restoring = true
        restoreTimer.restart()
    }

    function markTailRead() {
        const count = list.backend.message_count
        if (list.restoring || list.backend.message_search_active || !list.nearBottom() || count <= 0)
            return
        list.backend.mark_selected_read_through(list.backend.message_event_id(count - 1), true)
    }

    // Clicking the selected conversation again: back to the newest message.
    function returnToTail() {
        list.followTail = true
        list.positionViewAtEnd()
        list.savePosition()
        tailReadLater.restart()
    }

    function requestOlder() {
        if (!list.backend.has_older_messages) {
            list.loadingOlder = false
            return
        }
        list.backend.load_older_messages()
    }

    function userScrollEnded() {
        list.followTail = list.nearBottom()
        list.savePosition()
        list.markTailRead()
    }

    function indexOfEvent(eventId) {
        if (eventId === "")
            return -1
        for (let i = list.backend.message_count - 1; i >= 0; --i) {
            if (list.backend.message_event_id(i) === eventId)
                return i
        }
        return -1
    }

    function rememberTopRow() {
        list.anchorEventId = ""
        const index = list.topIndex()
        const item = index >= 0 ? list.itemAtIndex(index) as MessageBubble : null
        if (item === null)
            return
        list.anchorEventId = item.eventId
        list.anchorOffset = item.y - list.contentY
    }

    // Puts the remembered row back where it stood; false when it is no longer loaded.
    function placeTopRow() {
        const index = list.indexOfEvent(list.anchorEventId)
        if (index < 0)
            return false
        list.positionViewAtIndex(index, ListView.Beginning)
        const item = list.itemAtIndex(index)
        if (item === null)
            return true
        const top = list.originY
        const bottom = Math.max(top, list.originY + list.contentHeight - list.height)
        list.contentY = Math.min(bottom, Math.max(top, item.y - list.anchorOffset))
        return true
    }

    // The rows changed: a new count gives the list a new model, which rebuilds every row
    // and returns to the top; a rebuild with the same count re-reads the rows in place.
    // Either way the list puts itself in place once the change has been handled.
    function rowsChanged() {
        const count = list.backend.message_count
        if (!list.settling) {
            list.settling = true
            list.rememberTopRow()
            settleTimer.restart()
        }
        if (list.model !== count) {
            list.arrivalFrom = -1
            if (list.followTail && !list.loadingOlder && !list.restoring && list.lastEventId !== "") {
                const previousLast = list.indexOfEvent(list.lastEventId)
                if (previousLast >= 0 && previousLast + 1 < count)
                    list.arrivalFrom = previousLast + 1
            }
            list.model = count
        }
    }

    function settle() {
        if (!list.settling)
            return
        let markRead = false
        if (list.loadingOlder) {
            list.loadingOlder = false
            if (!list.placeTopRow())
                list.contentY += Math.max(0, list.contentHeight - list.heightBeforeOlder)
        } else if (list.restoring) {
            // The pending restore puts the rows in place.
        } else if (list.followTail) {
            list.positionViewAtEnd()
            markRead = true
        } else {
            // A reader who scrolled up keeps the row he was reading.
            list.placeTopRow()
        }
        const count = list.backend.message_count
        list.lastEventId = count > 0 ? list.backend.message_event_id(count - 1) : ""
        list.arrivalFrom = -1
        list.settling = false
        if (markRead)
            list.markTailRead()
    }

    Connections {
        target: list.backend
        function onMessage_countChanged() {
            list.rowsChanged()
        }
        function onMessage_revisionChanged() {
            list.rowsChanged()
        }
    }

    // Each of these runs once the event that started it has been handled.
    Timer {
        id: settleTimer
        interval: 0
        onTriggered: list.settle()
    }
    Timer {
        id: olderRequest
        interval: 0
        onTriggered: list.requestOlder()
    }
    Timer {
        id: tailReadLater
        interval: 0
        onTriggered: list.markTailRead()
    }

    Timer {
        id: restoreTimer
        interval: 0
        onTriggered: list.finishRestore()
    }

    // Goes to the conversation's saved reading position, or to its newest message.
    function goToSavedPosition() {
        const index = list.backend.restore_message_index()
        if (index >= 0) {
            list.followTail = false
            list.positionViewAtIndex(index, ListView.Beginning)
        } else {
            list.followTail = true
            list.positionViewAtEnd()
        }
    }

    function finishRestore() {
        list.goToSavedPosition()
        list.restoring = false
        // Rows that changed before this restore (their render arriving) remembered the row
        // at the top before it; the list now keeps the restored one in place instead.
        if (list.settling)
            list.rememberTopRow()
        list.markTailRead()
    }

    onMovementEnded: list.userScrollEnded()

    // A bar opening above the list (search, E2EE notice) makes it shorter: a reader who
    // follows the newest message keeps seeing it.
    onHeightChanged: {
        list.showRows()
        if (list.followTail && !list.restoring && !list.settling && !list.loadingOlder)
            list.positionViewAtEnd()
    }

    // Rows change their height after the list has put itself at the end: the rendered
    // Markdown replaces the text shown until it arrives, a transcript comes in. A reader who
    // follows the newest message keeps seeing all of it, whenever that happens, unless he is
    // moving the list himself.
    function keepTail() {
        if (list.followTail && !list.restoring && !list.settling && !list.loadingOlder
                && !list.moving && !scrollBar.pressed)
            tailKeeper.restart()
    }
    onContentHeightChanged: list.keepTail()
    Timer {
        id: tailKeeper
        interval: 0
        onTriggered: {
            if (list.followTail && !list.restoring && !list.settling && !list.loadingOlder
                    && !list.moving && !scrollBar.pressed)
                list.positionViewAtEnd()
        }
    }

    // Older messages load when the reader reaches the top: by a drag or flick of the
    // content, the wheel, or a drag of the scroll bar (which moves the content without
    // making the view move by itself).
    onContentYChanged: {
        if (!list.loadingOlder && list.backend.has_older_messages
                && (list.moving || scrollBar.pressed)
                && list.contentY - list.originY <= 24) {
            list.loadingOlder = true
            list.heightBeforeOlder = list.contentHeight
            olderRequest.restart()
        }
    }

    // The rows are made once the layout has given the list its size (a row made at no width
    // lays its text out for nothing), and where the list will stand: a list given its model
    // makes the rows at its top at once, so while the model is set a top margin as tall as
    // the view keeps every row out of view. The list goes to its saved position, the margin
    // goes, and the rows in view are laid out there, before the window's first frame: the
    // window opens on the conversation's newest messages, not on its oldest for a frame.
    function showRows() {
        if (list.sized || list.width <= 0 || list.height <= 0)
            return
        list.sized = true
        list.restoring = true
        list.topMargin = list.height + 1
        list.contentY = -list.topMargin
        list.model = list.backend.message_count
        list.goToSavedPosition()
        list.topMargin = 0
        list.forceLayout()
        list.finishRestore()
    }
    onWidthChanged: list.showRows()
    Component.onCompleted: list.showRows()
}
