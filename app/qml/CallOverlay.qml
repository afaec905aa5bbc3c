pragma ComponentBehavior: Bound

import QtQuick
import Quorvel.Tovin

// The full-window call screen: while a call rings in or runs it covers the window with the
// peer's avatar, the call's state and clock, and the round microphone, answer and hang-up
// buttons. Nothing under it reacts meanwhile.
Rectangle {
    id: overlay

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    readonly property bool incoming: overlay.backend.incoming_call
    readonly property bool ringing: overlay.backend.call_phase === "dialing"
                                    || overlay.backend.call_phase === "incoming"
    readonly property bool speaking: overlay.backend.call_peer_speaking

    visible: overlay.backend.activated
             && (overlay.backend.call_active || overlay.backend.incoming_call)
    color: overlay.incoming ? "#f0172e32" : "#f012202e"
    Behavior on color { ColorAnimation { duration: overlay.motion.dialog } }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        id: card
        objectName: "callCard"
        anchors.centerIn: parent
        width: Math.min(overlay.width - 64, 520)
        height: Math.min(overlay.height - 64, 640)
        radius: 28
        color: "#e6172a3a"
        border.width: 1
        border.color: overlay.incoming ? "#397e70" : "#31526d"
        clip: true

        // Each time the overlay appears the card fades in and, with full motion, grows
        // to its size.
        opacity: 1
        scale: 1
        ParallelAnimation {
            id: cardEnter
            NumberAnimation {
                target: card
                property: "opacity"
                from: 0
                to: 1
                duration: overlay.motion.dialog
            }
            NumberAnimation {
                target: card
                property: "scale"
                from: overlay.motion.reduced ? 1 : 0.92
                to: 1
                duration: overlay.motion.dialog
                easing.type: overlay.motion.enterEasing
            }
        }
        Connections {
            target: overlay
            function onVisibleChanged() {
                if (overlay.visible)
                    cardEnter.restart()
            }
        }
        // The window makes the overlay when a call first needs it, already shown.
        Component.onCompleted: {
            if (overlay.visible)
                cardEnter.restart()
        }

        // The halo and the content column. A window too low for the whole card shrinks
        // them together, so the buttons stay on the card and within reach.
        Item {
            id: body
            anchors.top: parent.top
            anchors.topMargin: 38
            anchors.horizontalCenter: parent.horizontalCenter
            width: card.width - 2 * 38
            height: content.implicitHeight
            transformOrigin: Item.Top
            scale: Math.min(1, (card.height - 2 * 38) / Math.max(1, body.height))

            Rectangle {
                id: halo
                objectName: "callHalo"
                anchors.horizontalCenter: parent.horizontalCenter
                // 78 px below the card's top.
                y: 78 - 38
                width: 188
                height: 188
                radius: 94
                color: overlay.incoming ? "#254d45" : "#233e55"
                opacity: 0.55

                readonly property bool pulsing: overlay.visible && overlay.ringing
                                                && !overlay.motion.reduced
                SequentialAnimation on scale {
                    id: haloPulse
                    objectName: "callHaloPulse"
                    running: halo.pulsing
                    loops: Animation.Infinite
                    NumberAnimation { to: 1.12; duration: 920; easing.type: Easing.InOutSine }
                    NumberAnimation { to: 1; duration: 920; easing.type: Easing.InOutSine }
                }
                onPulsingChanged: {
                    if (!halo.pulsing)
                        halo.scale = 1
                }
            }

            Column {
                id: content
                width: parent.width
                spacing: 18

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8

                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        sourceSize.width: 18
                        sourceSize.height: 18
                        source: overlay.root.iconRoot + "shield-check.svg"
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: overlay.root.tr("ЗАЩИЩЕНО E2EE", "SECURED WITH E2EE")
                        // The card is dark in both themes.
                        color: "#9EABC0"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.6
                    }
                }

                Item {
                    width: 1
                    height: 28
                }

                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 136
                    height: 136

                    // Drawn first, so the avatar covers the ring's inner half.
                    Rectangle {
                        id: ring
                        objectName: "callSpeakingRing"
                        anchors.centerIn: parent
                        width: 136 + 6
                        height: 136 + 6
                        radius: width / 2
                        color: "transparent"
                        border.width: 3
                        border.color: overlay.speaking ? "#6fc9a8" : "#31526d"
                        opacity: overlay.speaking ? 0.75 : 0
                        visible: overlay.speaking

                        readonly property bool pulsing: overlay.visible && overlay.speaking
                                                        && !overlay.motion.reduced
                        ParallelAnimation {
                            id: ringPulse
                            objectName: "callRingPulse"
                            running: ring.pulsing
                            loops: Animation.Infinite
                            SequentialAnimation {
                                NumberAnimation {
                                    target: ring
                                    property: "scale"
                                    from: 1
                                    to: 1.18
                                    duration: 620
                                    easing.type: Easing.OutCubic
                                }
                                NumberAnimation {
                                    target: ring
                                    property: "scale"
                                    to: 1
                                    duration: 620
                                    easing.type: Easing.InCubic
                                }
                            }
                            SequentialAnimation {
                                NumberAnimation {
                                    target: ring
                                    property: "opacity"
                                    from: 0.75
                                    to: 0.08
                                    duration: 620
                                }
                                NumberAnimation {
                                    target: ring
                                    property: "opacity"
                                    to: 0.75
                                    duration: 620
                                }
                            }
                        }
                        onPulsingChanged: {
                            if (!ring.pulsing) {
                                ring.scale = 1
                                ring.opacity = Qt.binding(() => overlay.speaking ? 0.75 : 0)
                            }
                        }
                    }

                    InitialAvatar {
                        objectName: "callAvatar"
                        anchors.centerIn: parent
                        width: 136
                        height: 136
                        radius: 68
                        initials: overlay.root.initials(overlay.backend.selected_title, "?")
                        avatarColor: overlay.speaking ? "#34745f" : "#2b5278"
                        scale: overlay.speaking && !overlay.motion.reduced ? 1.04 : 1
                        Behavior on avatarColor { ColorAnimation { duration: overlay.motion.hover } }
                        Behavior on scale {
                            NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
                        }
                    }
                }

                Text {
                    objectName: "callName"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: overlay.backend.selected_title !== ""
                          ? overlay.backend.selected_title
                          : overlay.root.tr("Защищённый звонок", "Secure call")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: "#ffffff"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "callStatus"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: overlay.incoming
                          ? overlay.root.tr("Входящий аудиозвонок", "Incoming audio call")
                          : overlay.backend.call_state
                            + (overlay.backend.call_active
                               ? " · " + overlay.root.formatDuration(overlay.root.callSeconds) : "")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    // The card is dark in both themes: the light theme's accent cannot be
                    // read on it, the dark theme's can.
                    color: overlay.incoming ? "#8291FF" : "#b8c4cf"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 14
                }

                Text {
                    objectName: "callPeerState"
                    visible: overlay.backend.call_active
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: overlay.backend.call_muted
                          ? overlay.root.tr("Ваш микрофон выключен", "Your microphone is muted")
                          : overlay.backend.call_peer_muted
                          ? overlay.root.tr("Собеседник выключил микрофон", "The contact is muted")
                          : overlay.speaking
                          ? overlay.root.tr("Собеседник говорит", "The contact is speaking")
                          : overlay.root.tr("Собеседник не говорит", "The contact is silent")
                    color: overlay.speaking ? "#6fc9a8"
                         : overlay.backend.call_muted || overlay.backend.call_peer_muted ? "#ff9aa2"
                         : "#8e9ba8"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }

                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: overlay.root.tr("Ключ звонка создан только на ваших устройствах",
                                          "The call key exists only on your devices")
                    color: "#9EABC0"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }

                Item {
                    width: 1
                    height: 22
                }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 28

                    CallButton {
                        reduced: overlay.motion.reduced
                        iconRoot: overlay.root.iconRoot
                        objectName: "callMicButton"
                        visible: overlay.backend.call_active
                        hoverScale: 1.05
                        fill: overlay.backend.call_muted ? "#ffffff" : "#293847"
                        icon: overlay.backend.call_muted ? "volume-x.svg" : "mic.svg"
                        name: overlay.backend.call_muted
                              ? overlay.root.tr("Включить микрофон", "Unmute microphone")
                              : overlay.root.tr("Выключить микрофон", "Mute microphone")
                        caption: overlay.backend.call_muted ? overlay.root.tr("Включить", "Unmute")
                                                            : overlay.root.tr("Микрофон", "Microphone")
                        onActivated: overlay.backend.toggle_call_mute()
                    }
                    CallButton {
                        reduced: overlay.motion.reduced
                        iconRoot: overlay.root.iconRoot
                        objectName: "callAnswerButton"
                        visible: overlay.incoming
                        fill: "#36a66a"
                        // The blue phone cannot be told from the green; it takes the nearest
                        // palette colour that reads on it.
                        icon: overlay.root.darkTheme ? "phone-line-dark.svg" : "phone-surface-light.svg"
                        name: overlay.root.tr("Ответить", "Answer")
                        caption: overlay.root.tr("Ответить", "Answer")
                        onActivated: {
                            overlay.root.callSeconds = 0
                            overlay.backend.answer_incoming_call()
                        }
                    }
                    CallButton {
                        reduced: overlay.motion.reduced
                        iconRoot: overlay.root.iconRoot
                        objectName: "callHangUpButton"
                        fill: "#e85b5b"
                        icon: "x.svg"
                        name: overlay.incoming ? overlay.root.tr("Отклонить звонок", "Decline call")
                                               : overlay.root.tr("Завершить звонок", "End call")
                        caption: overlay.incoming ? overlay.root.tr("Отклонить", "Decline")
                                                  : overlay.root.tr("Завершить", "End")
                        onActivated: {
                            if (overlay.backend.incoming_call)
                                overlay.backend.reject_incoming_call()
                            else
                                overlay.backend.toggle_call()
                        }
                    }
                }
            }
        }
    }

    // A round call button with its caption underneath.
    component CallButton: Column {
        id: button

        required property color fill
        required property string icon
        required property string name
        required property string caption
        required property bool reduced
        required property string iconRoot
        property real hoverScale: 1.06
        signal activated()

        spacing: 8

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 62
            height: 62
            radius: 31
            color: button.fill
            scale: button.reduced ? 1
                 : area.pressed ? 0.9
                 : area.containsMouse ? button.hoverScale
                 : 1
            Behavior on scale {
                NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
            }

            Image {
                anchors.centerIn: parent
                width: 24
                height: 24
                sourceSize.width: 24
                sourceSize.height: 24
                source: button.iconRoot + button.icon
            }
            AccessibleMouseArea {
                id: area
                objectName: button.objectName + "Area"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                accessibleName: button.name
                onActivated: button.activated()
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.caption
            color: "#b8c4cf"
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
    }
}
