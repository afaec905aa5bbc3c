pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// One row of the message list: an optional day label and the bubble of a text message,
// voice note, attachment or call invitation, with its meta line and quick-copy button.
Item {
    id: row

    required property int index
    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion
    // Set for a row that came in while the list followed the tail: it fades in.
    property bool arriving: false

    signal actionsRequested(int index, string selectedValue, Item anchorItem)
    signal attachmentSaveRequested(int index)

    // The row's values, read when the row is created and again at every rebuild.
    property string eventId: ""
    property bool own: false
    property bool pending: false
    // An own message that waits because the stored session is another device's.
    property bool waitsForSession: false
    // Refused by the server or impossible to send: it will never be delivered.
    property bool failed: false
    property bool voice: false
    property bool attachment: false
    property bool callOffer: false
    // What became of a call offer: "answer", "reject" or "hangup" once a control record of
    // the call follows it, else empty.
    property string callOutcome: ""
    property string dayLabel: ""
    property string sentTime: ""
    property bool edited: false
    property string transcript: ""
    property string richText: ""
    property string voiceText: ""
    property string attachmentName: ""
    property string attachmentSize: ""
    property var peaks: []

    readonly property alias bubble: bubble
    // The item that holds the message's text: none for a voice note, whose words are
    // its transcript.
    readonly property var callItem: callParts.count > 0 ? callParts.itemAt(0) : null
    readonly property var voiceItem: voiceParts.count > 0 ? voiceParts.itemAt(0) : null
    readonly property TextEdit messageText: row.voice ? null
                                          : row.callOffer ? row.callItem?.title ?? null
                                          : messageTextItem
    readonly property TextEdit transcriptText: row.voiceItem?.transcript ?? null

    function load() {
        const i = row.index
        row.eventId = row.backend.message_event_id(i)
        row.own = row.backend.message_is_own(i)
        row.pending = row.backend.message_is_pending(i)
        row.waitsForSession = row.pending && row.backend.message_waits_for_session(i)
        row.failed = row.backend.message_is_failed(i)
        row.voice = row.backend.message_is_voice(i)
        row.attachment = row.backend.message_is_attachment(i)
        row.callOffer = row.backend.message_is_call_offer(i)
        row.callOutcome = row.callOffer ? row.backend.message_call_outcome(i) : ""
        row.dayLabel = row.backend.message_day_label(i)
        row.sentTime = row.backend.message_time(i)
        row.edited = row.backend.message_is_edited(i)
        row.richText = !row.voice && !row.attachment && !row.callOffer
                ? row.backend.message_markdown_html(i) : ""
        row.voiceText = row.voice ? row.root.voiceLabel(row.backend.message_at(i)) : ""
        row.attachmentName = row.attachment ? row.backend.message_attachment_name(i) : ""
        row.attachmentSize = row.attachment ? row.backend.message_attachment_size(i) : ""
        const bars = []
        if (row.voice) {
            for (let b = 0; b < 40; ++b)
                bars.push(row.backend.message_voice_peak(i, b))
        }
        row.peaks = bars
        row.loadTranscript()
    }

    function loadTranscript() {
        row.transcript = row.voice ? row.backend.message_transcript(row.index) : ""
    }

    // Focus for a keyboard user coming back from the action menu.
    function focusMessage() {
        if (row.messageText !== null)
            row.messageText.forceActiveFocus()
        else
            row.forceActiveFocus()
    }

    function openActions(selectedValue) {
        row.actionsRequested(row.index, selectedValue, bubble)
    }

    // The copy shortcut copies a selection; Menu and Shift+F10 open the action menu.
    function handleTextKey(event, textItem) {
        // qmllint disable unqualified
        if (event.matches(StandardKey.Copy) && textItem.selectedText !== "") {
            // qmllint enable unqualified
            row.root.copyText(textItem.selectedText)
            event.accepted = true
        } else if (event.key === Qt.Key_Menu
                   || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            row.openActions(textItem.selectedText)
            event.accepted = true
        }
    }

    Component.onCompleted: {
        row.load()
        if (row.arriving)
            arrival.start()
    }

    Connections {
        target: row.backend
        function onMessage_revisionChanged() {
            row.load()
        }
        function onTranscript_revisionChanged() {
            row.loadTranscript()
        }
        // Answering or declining here closes the call before its record is stored.
        function onCall_phaseChanged() {
            if (row.callOffer)
                row.callOutcome = row.backend.message_call_outcome(row.index)
        }
    }

    readonly property real maximumWidth: row.width * (row.root.compactLayout ? 0.82 : 0.70)
    // Wide enough for the meta line, which a waiting message's reason makes longer.
    readonly property real minimumWidth: Math.max(row.voice ? 326 : row.attachment ? 300 : 210,
                                                  metaLine.implicitWidth + 24)
    readonly property real naturalWidth: row.voice ? (row.voiceItem?.labelWidth ?? 0) + 68
                                       : row.callOffer ? (row.callItem?.titleWidth ?? 0) + 73
                                       : messageTextItem.implicitWidth + 30
    readonly property bool hasTranscript: row.voice && row.transcript !== ""
    // A call that was answered, declined or ended elsewhere can no longer be answered here.
    readonly property bool callOpen: row.callOffer && row.callOutcome === ""
    // The voice and call colours were picked for the dark bubbles; on the pale bubbles of
    // the light theme they cannot be read, and take the nearest light palette colour that
    // can (the secondary text for texts, the accent for the waveform).
    readonly property color ownVoiceLabelColor: row.root.darkTheme ? "#a9d1e9"
                                                                   : row.root.textSecondary
    readonly property color voiceBarColor: !row.root.darkTheme ? row.root.accent
                                         : row.own ? "#73c8ed" : "#54b8ef"
    // The blue phone cannot be told from the blue circles it stands on; it takes the
    // nearest palette colour that reads on each circle.
    readonly property string callIcon: !row.root.darkTheme ? "phone-line-light.svg"
                                       : row.own ? "phone-text-dark.svg"
                                       : "phone-line-dark.svg"
    // White cannot be read on the dark theme's accent, the selection's colour: there the
    // selected text takes the nearest palette colour that reads.
    readonly property color selectedTextColor: row.root.darkTheme ? row.root.surface2 : "#FFFFFF"
    readonly property color ownCallLineColor: row.root.darkTheme ? "#9fc5df"
                                                                 : row.root.textSecondary
    // Rich text draws links in the platform's link blue, which cannot be read on the dark
    // bubbles; links take the accent of the theme instead.
    readonly property string linkStyle: "<style>a { color: " + row.root.accent + "; }</style>"

    height: bubble.y + bubble.height + 2
    activeFocusOnTab: false
    scale: clickArea.pressed && !row.motion.reduced ? 0.985 : 1
    Behavior on scale {
        NumberAnimation {
            duration: 90
            easing.type: Easing.OutCubic
        }
    }

    HoverHandler {
        id: rowHover
    }

    ParallelAnimation {
        id: arrival
        NumberAnimation {
            target: bubble
            property: "opacity"
            from: 0
            to: 1
            duration: row.motion.message
            easing.type: row.motion.enterEasing
        }
        NumberAnimation {
            target: arrivalShift
            property: "y"
            from: row.motion.reduced ? 0 : 8
            to: 0
            duration: row.motion.message
            easing.type: row.motion.enterEasing
        }
    }

    Rectangle {
        id: bubble
        objectName: "bubble"

        x: row.own ? row.width - width - 4 : 4
        y: row.dayLabel !== "" ? 34 : 0
        width: Math.min(row.maximumWidth, Math.max(row.minimumWidth, row.naturalWidth))
        height: row.callOffer ? 72
              // A long file name wraps over several lines; the bubble grows with it so that
              // it never covers the messages below.
              : row.attachment ? Math.max(72, messageTextItem.height + 38)
              : row.voice ? 70 + (row.hasTranscript && row.transcriptText !== null
                                  ? 1 + row.transcriptText.height + 24 : 0)
              : messageTextItem.height + 38
        radius: 15
        color: row.own ? row.root.outgoing : row.root.incoming
        border.width: 1
        border.color: row.own ? "#3a6d9d" : row.root.line
        transform: Translate {
            id: arrivalShift
        }
        scale: clickArea.containsMouse && !row.motion.reduced ? 1.006 : 1
        Behavior on scale {
            NumberAnimation {
                duration: 120
                easing.type: Easing.OutCubic
            }
        }

        // Right click anywhere on the bubble opens the action menu with the selection.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            onClicked: row.openActions(row.voice ? row.transcriptText?.selectedText ?? ""
                                                 : row.messageText?.selectedText ?? "")
        }

        // Text messages and attachments: rich text (the backend's rendered Markdown, or the
        // attachment line with its outside parts escaped).
        TextEdit {
            id: messageTextItem
            objectName: "messageText"
            visible: !row.voice && !row.callOffer
            x: 15
            y: 10
            width: bubble.width - 30
            height: implicitHeight
            text: row.attachment
                  ? "📎 " + row.root.escapeHtml(row.attachmentName) + "\n"
                    + row.root.escapeHtml(row.attachmentSize)
                  : row.linkStyle + row.richText
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            activeFocusOnTab: visible
            color: row.root.textPrimary
            selectionColor: row.root.accent
            selectedTextColor: row.selectedTextColor
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            onLinkActivated: (link) => {
                if (row.backend.is_safe_external_link(link))
                    Qt.openUrlExternally(link)
            }
            Keys.onPressed: (event) => row.handleTextKey(event, messageTextItem)

            HoverHandler {
                cursorShape: messageTextItem.hoveredLink !== "" ? Qt.PointingHandCursor
                                                            : Qt.IBeamCursor
            }
        }

        // A call invitation's title, phone circle and outcome line, and a voice note's
        // controls, waveform and transcript are made only in rows of their kind: most rows
        // are texts, and parts a row never shows would still cost every row their making.
        Repeater {
            id: callParts
            model: row.callOffer ? 1 : 0
            delegate: Component {
                Item {
                    width: bubble.width
                    height: bubble.height
                    readonly property alias title: callTitle
                    readonly property real titleWidth: callTitleMetrics.advanceWidth

                    // The call title's natural width, measured apart from the text item, whose
                    // implicit width follows its own width and would feed back into the
                    // bubble's. The title stands 58 px in and 15 px short of the right edge,
                    // so a call bubble is that much wider than its title: a longer title
                    // ("Входящий аудиозвонок") would otherwise be cut.
                    TextMetrics {
                        id: callTitleMetrics
                        font: callTitle.font
                        text: callTitle.text
                    }

                    // The title of a call invitation, as plain text on one line. A separate item: a
                    // text item that turns from rich to plain text keeps the markup as its text.
                    TextEdit {
                        id: callTitle
                        objectName: "callTitle"
                        x: 58
                        y: 13
                        width: bubble.width - 73
                        height: 20
                        clip: true
                        text: row.own ? row.root.tr("Исходящий аудиозвонок", "Outgoing audio call")
                                      : row.root.tr("Входящий аудиозвонок", "Incoming audio call")
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.NoWrap
                        readOnly: true
                        selectByMouse: true
                        selectByKeyboard: true
                        activeFocusOnTab: visible
                        color: row.root.textPrimary
                        selectionColor: row.root.accent
                        selectedTextColor: row.selectedTextColor
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        Keys.onPressed: (event) => row.handleTextKey(event, callTitle)
                    }

                    // Call invitation: the phone circle and the line under the title.
                    Rectangle {
                        x: 11
                        anchors.verticalCenter: parent.verticalCenter
                        width: 38
                        height: 38
                        radius: 19
                        color: row.own ? "#3478b7" : row.root.accent

                        Image {
                            anchors.centerIn: parent
                            width: 19
                            height: 19
                            sourceSize.width: 19
                            sourceSize.height: 19
                            source: row.root.iconRoot + row.callIcon
                        }
                    }
                    Text {
                        objectName: "callLine"
                        x: 58
                        y: 36
                        width: bubble.width - 73
                        elide: Text.ElideRight
                        text: row.callOutcome === "answer"
                              ? row.root.tr("Звонок принят", "Call answered")
                              : row.callOutcome === "reject"
                              ? row.root.tr("Звонок отклонён", "Call declined")
                              : row.callOutcome === "hangup"
                              ? row.root.tr("Звонок завершён", "Call ended")
                              : row.own ? row.root.tr("Ожидаем ответа", "Waiting for answer")
                              : row.root.tr("Ответить", "Answer")
                        color: !row.callOpen ? row.root.textSecondary
                             : row.own ? row.ownCallLineColor
                             : row.root.accent
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 10
                    }
                }
            }
        }
        Repeater {
            id: voiceParts
            model: row.voice ? 1 : 0
            delegate: Component {
                Item {
                    width: bubble.width
                    height: bubble.height
                    readonly property alias transcript: transcriptText
                    readonly property real labelWidth: voiceLabel.implicitWidth

                    // Play button, waveform, label, transcript.
                    Rectangle {
                        x: 11
                        y: 14
                        width: 42
                        height: 42
                        radius: 21
                        color: row.own ? "#3478b7" : row.root.accentDark

                        Text {
                            anchors.centerIn: parent
                            anchors.horizontalCenterOffset: 1
                            text: row.backend.playing_voice ? "Ⅱ" : "▶"
                            // The light theme's text cannot be read on its dark accent: there
                            // it takes the nearest palette colour that reads.
                            color: !row.root.darkTheme && !row.own ? "#0C1220"
                                                                   : row.root.textPrimary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: row.backend.playing_voice ? 13 : 15
                            font.weight: Font.DemiBold
                        }
                    }
                    Row {
                        objectName: "voiceWaveform"
                        x: 62
                        y: 14
                        height: 24
                        spacing: 2

                        Repeater {
                            model: 40
                            // Centred in the 24 px row by its own height: a repeater takes its
                            // items out of the row before it destroys them, and a binding to the
                            // parent would then read a parent that is gone.
                            delegate: Rectangle {
                                objectName: "voiceBar"
                                required property int index
                                y: (24 - height) / 2
                                width: 2
                                height: Math.max(3, Math.min(23, (row.peaks[index] ?? 0) * 0.72))
                                radius: 1
                                opacity: 0.92
                                color: row.voiceBarColor
                            }
                        }
                    }
                    Text {
                        id: voiceLabel
                        objectName: "voiceLabel"
                        x: 62
                        y: 43
                        text: row.voiceText
                        textFormat: Text.PlainText
                        color: row.own ? row.ownVoiceLabelColor : row.root.textSecondary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 10
                    }
                    Rectangle {
                        id: divider
                        visible: row.hasTranscript
                        x: 14
                        y: 69
                        width: bubble.width - 28
                        height: 1
                        color: row.own ? "#4776a0" : row.root.line
                    }
                    TextEdit {
                        id: transcriptText
                        objectName: "transcriptText"
                        visible: row.hasTranscript
                        x: 15
                        y: 81
                        width: bubble.width - 30
                        height: visible ? implicitHeight : 0
                        text: row.transcript
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        readOnly: true
                        selectByMouse: true
                        selectByKeyboard: true
                        activeFocusOnTab: true
                        color: row.root.textPrimary
                        selectionColor: row.root.accent
                        selectedTextColor: row.selectedTextColor
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                        Keys.onPressed: (event) => row.handleTextKey(event, transcriptText)
                    }
                }
            }
        }

        Text {
            id: metaLine
            objectName: "metaLine"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 7
            text: (row.edited ? row.root.tr("изменено · ", "edited · ") : "") + row.sentTime
                  + (row.own ? " · " + (row.failed ? row.root.tr("не доставлено", "not delivered")
                                        : row.waitsForSession
                                        ? row.root.tr("в очереди · сессия у другого устройства",
                                                      "pending · session held by another device")
                                        : row.pending ? row.root.tr("в очереди", "pending")
                                        : row.root.tr("доставлено", "delivered"))
                             : "")
            textFormat: Text.PlainText
            color: row.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 9
        }

        // Plays a voice note, saves an attachment or answers a call invitation.
        MouseArea {
            id: clickArea
            objectName: "bubbleClickArea"
            anchors.fill: parent
            enabled: (row.voice && !row.backend.playing_voice)
                     || row.attachment
                     || (row.callOpen && !row.own && !row.backend.call_active)
            hoverEnabled: enabled
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: {
                if (row.voice) {
                    row.backend.play_voice(row.index)
                } else if (row.attachment) {
                    row.attachmentSaveRequested(row.index)
                } else if (row.callOpen) {
                    row.root.callSeconds = 0
                    row.backend.answer_call(row.index)
                }
            }
        }

        // The transcribe button stands above the bubble's click area, the rest of a voice
        // note's parts below it.
        Repeater {
            model: row.voice ? 1 : 0
            delegate: Component {
                Item {
                    width: bubble.width
                    height: bubble.height
                    Rectangle {
                        anchors.top: parent.top
                        anchors.topMargin: 9
                        anchors.right: parent.right
                        anchors.rightMargin: 9
                        width: 44
                        height: 44
                        radius: 12
                        color: ccArea.containsMouse ? "#31546d" : "transparent"
                        border.width: 1
                        border.color: ccArea.containsMouse ? "#4e7fa2" : row.root.line

                        Text {
                            anchors.centerIn: parent
                            text: "CC"
                            // Neither theme's secondary text can be read on the dark fill of
                            // the hovered button: there it takes the nearest palette colour
                            // that can, the light theme's line.
                            color: ccArea.containsMouse ? "#D8E0EC" : row.root.textSecondary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                        AccessibleMouseArea {
                            id: ccArea
                            objectName: "transcribeButton"
                            anchors.fill: parent
                            enabled: row.voice
                            cursorShape: Qt.PointingHandCursor
                            accessibleName: row.root.tr("Распознать речь локально",
                                                        "Transcribe locally")
                            onActivated: row.backend.transcribe_voice(row.index)
                            ToolTip.visible: ccArea.containsMouse
                            ToolTip.text: ccArea.accessibleName
                        }
                    }
                }
            }
        }
    }

    // The day over the first message of a day, made only for the rows that show one. Placed
    // by the bubble, not by anchors: a repeater takes its item out of the row before it
    // destroys it.
    Repeater {
        model: row.dayLabel !== "" ? 1 : 0
        delegate: Component {
            Rectangle {
                id: dayPill
                objectName: "dayLabel"
                x: bubble.x + (bubble.width - width) / 2
                y: bubble.y - 29
                z: 1
                height: 24
                width: dayText.implicitWidth + 24
                radius: 12
                color: row.root.surface2
                border.width: 1
                border.color: row.root.line

                Text {
                    id: dayText
                    objectName: "dayLabelText"
                    anchors.centerIn: parent
                    text: row.dayLabel
                    textFormat: Text.PlainText
                    color: row.root.textSecondary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }
        }
    }

    Rectangle {
        id: quickCopy
        objectName: "quickCopyButton"
        z: 2
        x: row.own ? bubble.x - 8 - width : bubble.x + bubble.width + 8
        y: bubble.y + 6
        width: 30
        height: 30
        radius: 15
        color: "transparent"

        // Until the row is under the pointer only the circle fades: an icon faded with it
        // could not be read in either theme.
        Rectangle {
            anchors.fill: parent
            radius: 15
            color: copyArea.containsMouse ? row.root.surface2 : row.root.surface1
            border.width: 1
            border.color: row.root.line
            opacity: rowHover.hovered || copyArea.containsMouse || copyArea.activeFocus ? 1 : 0.38
            Behavior on opacity {
                enabled: !row.motion.reduced
                NumberAnimation { duration: row.motion.hover }
            }
        }
        Image {
            anchors.centerIn: parent
            width: 15
            height: 15
            sourceSize.width: 15
            sourceSize.height: 15
            // The grey icon cannot be read on the light theme's pale circle: there it takes
            // the secondary text colour.
            source: row.root.iconRoot + (row.root.darkTheme ? "copy.svg" : "copy-secondary.svg")
        }
        AccessibleMouseArea {
            id: copyArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            accessibleName: row.root.tr("Копировать сообщение", "Copy message")
            onActivated: row.root.copyText(row.backend.message_plain_text(row.index))
            ToolTip.visible: copyArea.containsMouse
            ToolTip.delay: 450
            ToolTip.text: copyArea.accessibleName
        }
    }
}
