pragma ComponentBehavior: Bound

import QtQuick
import Quorvel.Tovin

// The strip under the chat header that follows a call from ringing to its outcome: the
// phase as a title, the detail line and the buttons that fit the moment. It stays after
// the call until the feedback is dismissed, so the user sees how the call ended.
Rectangle {
    id: banner

    required property WindowShell root
    required property ChatBackend backend

    readonly property bool failed: banner.backend.call_phase === "privacy_error"
                                   || banner.backend.call_phase === "network_error"
                                   || banner.backend.call_phase === "missed"

    visible: banner.backend.call_active || banner.backend.incoming_call
             || banner.backend.call_phase !== "idle"
    height: 64
    color: banner.failed ? "#301f24" : banner.backend.incoming_call ? "#18362f" : "#172431"
    border.width: 1
    border.color: banner.failed ? "#74414a"
                : banner.backend.incoming_call ? "#357b67"
                : banner.root.line
    Behavior on color { ColorAnimation { duration: 180 } }
    Behavior on border.color { ColorAnimation { duration: 180 } }

    Column {
        anchors.left: parent.left
        anchors.leftMargin: 22
        anchors.right: buttons.left
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        Text {
            objectName: "callBannerTitle"
            width: parent.width
            text: banner.backend.incoming_call
                  ? banner.root.tr("Входящий защищённый звонок", "Incoming secure call")
                  : banner.backend.call_phase === "missed"
                  ? banner.root.tr("Не удалось дозвониться", "No answer")
                  : banner.backend.call_phase === "privacy_error"
                  ? banner.root.tr("Ошибка приватности", "Privacy error")
                  : banner.backend.call_phase === "network_error"
                  ? banner.root.tr("Ошибка соединения", "Connection error")
                  : banner.backend.call_state
            textFormat: Text.PlainText
            elide: Text.ElideRight
            // The banner's fills are dark in both themes, so its texts keep the dark
            // theme's colours.
            color: "#F4F6FB"
            font.family: "Segoe UI Variable"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "callBannerDetail"
            width: parent.width
            text: banner.backend.call_detail !== "" ? banner.backend.call_detail
                : banner.backend.call_muted
                ? banner.root.tr("Микрофон выключен", "Microphone muted")
                : banner.root.tr("Микрофон включён", "Microphone on")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "#9EABC0"
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
    }

    // A text button of the banner.
    component BannerButton: Rectangle {
        id: button

        required property string label
        required property color fill
        property color edge: button.fill
        signal activated()

        width: caption.implicitWidth + 28
        height: 36
        radius: 10
        color: area.containsMouse ? Qt.lighter(button.fill, 1.18) : button.fill
        border.width: 1
        border.color: button.edge

        Text {
            id: caption
            anchors.centerIn: parent
            text: button.label
            color: "#f4f6fb"
            font.family: "Segoe UI Variable"
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        AccessibleMouseArea {
            id: area
            objectName: button.objectName + "Area"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            accessibleName: button.label
            onActivated: button.activated()
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        BannerButton {
            objectName: "callBannerAnswer"
            visible: banner.backend.incoming_call
            label: banner.root.tr("Принять", "Answer")
            fill: "#2f8f5e"
            onActivated: {
                banner.root.callSeconds = 0
                banner.backend.answer_incoming_call()
            }
        }
        BannerButton {
            objectName: "callBannerMute"
            visible: banner.backend.call_active
            label: banner.backend.call_muted
                   ? banner.root.tr("Включить микрофон", "Unmute")
                   : banner.root.tr("Выключить микрофон", "Mute")
            fill: "#22364a"
            edge: "#31526d"
            onActivated: banner.backend.toggle_call_mute()
        }
        BannerButton {
            objectName: "callBannerEnd"
            visible: banner.backend.call_active || banner.backend.incoming_call
            label: banner.backend.incoming_call ? banner.root.tr("Отклонить", "Decline")
                                                : banner.root.tr("Завершить", "End")
            fill: "#a9444f"
            onActivated: {
                if (banner.backend.incoming_call)
                    banner.backend.reject_incoming_call()
                else
                    banner.backend.toggle_call()
            }
        }
        BannerButton {
            objectName: "callBannerClose"
            visible: !banner.backend.call_active && !banner.backend.incoming_call
            label: banner.root.tr("Закрыть", "Close")
            fill: "#22364a"
            edge: "#31526d"
            onActivated: banner.backend.dismiss_call_feedback()
        }
    }
}
