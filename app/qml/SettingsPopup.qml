pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quorvel.Tovin

// The settings popup: its frame, heading and close button. The setting rows come with
// the settings work.
Popup {
    id: popup

    required property WindowShell root
    required property MotionPolicy motion

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, popup.root.width - 40)
    height: 472
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: popup.motion.popover
        }
        NumberAnimation {
            property: "scale"
            from: popup.motion.reduced ? 1 : 0.96
            to: 1
            duration: popup.motion.reduced ? 0 : 180
            easing.type: Easing.OutCubic
        }
    }

    background: Rectangle {
        color: popup.root.surface1
        border.width: 1
        border.color: popup.root.line
        radius: 10
    }

    Item {
        anchors.fill: parent
        Item {
            x: 22
            y: 22
            width: parent.width - 44
            height: 44

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: popup.root.tr("Настройки", "Settings")
                color: popup.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 21
                font.weight: Font.DemiBold
            }
            Rectangle {
                anchors.right: parent.right
                width: 44
                height: 44
                radius: 12
                color: closeArea.containsMouse ? popup.root.surface3 : "transparent"

                Image {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    sourceSize.width: 18
                    sourceSize.height: 18
                    source: popup.root.iconRoot + "x.svg"
                }
                AccessibleMouseArea {
                    id: closeArea
                    objectName: "settingsCloseButton"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: popup.root.tr("Закрыть настройки", "Close settings")
                    onActivated: popup.close()
                }
            }
        }
    }
}
