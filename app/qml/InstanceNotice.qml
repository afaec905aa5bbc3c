import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The window of a second start over a data directory another Quorvel process is using, or of
// a start whose lock on the directory cannot be taken at all (then `dataDirectory` names the
// lock file and `reason` says why). It has no backend: nothing is loaded, synced or read from
// the secret store, so no two processes ever share the directory. Closing the window ends
// this process.
ApplicationWindow {
    id: notice

    required property string headline
    required property string dataDirectory
    property string reason: ""

    width: 560
    height: 300
    minimumWidth: 420
    minimumHeight: 240
    visible: true
    title: "Quorvel"
    color: notice.surface0

    // The shell's palette, light or dark as the desktop prefers (no stored theme is read).
    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    readonly property bool darkTheme: systemPalette.window.hslLightness < 0.5
    readonly property color surface0: darkTheme ? "#0C1220" : "#F5F7FB"
    readonly property color textPrimary: darkTheme ? "#F4F6FB" : "#172033"
    readonly property color textSecondary: darkTheme ? "#9EABC0" : "#5E6B80"
    readonly property color accent: darkTheme ? "#8291FF" : "#5267E8"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        Text {
            objectName: "noticeHeadline"
            Layout.fillWidth: true
            text: notice.headline
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: notice.textPrimary
            font.pixelSize: 19
            font.weight: Font.DemiBold
        }

        Text {
            objectName: "noticeDirectory"
            Layout.fillWidth: true
            text: notice.dataDirectory
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: notice.textPrimary
            font.family: "monospace"
            font.pixelSize: 13
        }

        Text {
            objectName: "noticeAdvice"
            Layout.fillWidth: true
            text: notice.reason !== ""
                  ? notice.reason + ". Без этой блокировки второй процесс мог бы открыть те же "
                    + "данные, поэтому Quorvel не запущен. Уберите то, что лежит на месте файла "
                    + "блокировки, и запустите Quorvel снова."
                  : "Продолжайте в уже открытом окне Quorvel. Чтобы открыть его здесь, "
                    + "закройте другое окно и запустите Quorvel снова."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: notice.textSecondary
            font.pixelSize: 14
        }

        Item {
            Layout.fillHeight: true
        }

        Button {
            id: closeButton
            objectName: "noticeClose"
            Layout.alignment: Qt.AlignRight
            text: "Закрыть"
            focus: true
            Accessible.name: closeButton.text
            onClicked: notice.close()
            Keys.onReturnPressed: notice.close()
            Keys.onEscapePressed: notice.close()
            contentItem: Text {
                text: closeButton.text
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: notice.darkTheme ? "#0C1220" : "#FFFFFF"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 120
                implicitHeight: 40
                radius: 10
                color: closeButton.down ? Qt.darker(notice.accent, 1.2) : notice.accent
            }
        }
    }
}
