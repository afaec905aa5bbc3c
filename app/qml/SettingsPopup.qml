pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quorvel.Tovin

// The settings popup: motion, theme, voice volume and interface language, a note on where
// the keys live, the way to the account's devices and the version. Every control shows
// the backend's current value and changes it through the backend, which saves it; the
// whole window follows at once.
Popup {
    id: popup

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    // The devices button: this popup has closed and the devices popup should open.
    signal devicesRequested()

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

    // The rounded percentage the slider stands at: what is shown and what is sent.
    readonly property int shownVolume: Math.round(volumeSlider.value)
    readonly property bool boosted: popup.shownVolume > 100

    component RowLabel: Text {
        required property WindowShell root
        color: root.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    // A section's label with the separator above it. The separator is drawn in the middle
    // of the gap before the label rather than standing in the column as a row of its own:
    // the popup's fixed height holds every row only that way.
    component SectionLabel: Text {
        id: sectionLabel
        required property WindowShell root
        color: root.textSecondary
        font.family: "Segoe UI Variable"
        font.pixelSize: 10
        font.weight: Font.DemiBold
        Layout.fillWidth: true

        Rectangle {
            objectName: "settingsSeparator"
            y: -8
            width: sectionLabel.width
            height: 1
            color: sectionLabel.root.line
        }
    }
    component Note: Text {
        required property WindowShell root
        color: root.textSecondary
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 22
        spacing: 14

        // 1. Heading and the close button.
        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Text {
                Layout.fillWidth: true
                text: popup.root.tr("Настройки", "Settings")
                color: popup.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 21
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Rectangle {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                radius: 12
                color: closeArea.containsMouse ? popup.root.surface3 : "transparent"

                Image {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    sourceSize.width: 18
                    sourceSize.height: 18
                    // The white cross cannot be seen on the light popup: there it takes the
                    // secondary text colour.
                    source: popup.root.iconRoot + (popup.root.darkTheme ? "x.svg" : "x-secondary.svg")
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

        // 2. Motion. The value "system" has no button of its own; "Full" stands for it.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            RowLabel {
                objectName: "settingsMotionLabel"
                root: popup.root
                text: popup.root.tr("Анимация", "Motion")
            }
            SettingsChoice {
                objectName: "motionFullButton"
                root: popup.root
                label: popup.root.tr("Полная", "Full")
                checked: popup.backend.motion_mode !== "reduced"
                onActivated: popup.backend.update_motion_mode("full")
            }
            SettingsChoice {
                objectName: "motionReducedButton"
                root: popup.root
                label: popup.root.tr("Уменьшенная", "Reduced")
                checked: popup.backend.motion_mode === "reduced"
                onActivated: popup.backend.update_motion_mode("reduced")
            }
        }

        // 3. Appearance: the theme.
        SectionLabel {
            objectName: "settingsAppearanceLabel"
            root: popup.root
            text: popup.root.tr("ОФОРМЛЕНИЕ", "APPEARANCE")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            RowLabel {
                objectName: "settingsThemeLabel"
                root: popup.root
                text: popup.root.tr("Тема", "Theme")
            }
            SettingsChoice {
                objectName: "themeSystemButton"
                root: popup.root
                label: popup.root.tr("Системная", "System")
                checked: popup.backend.theme === "system"
                onActivated: popup.backend.update_theme("system")
            }
            SettingsChoice {
                objectName: "themeLightButton"
                root: popup.root
                label: popup.root.tr("Светлая", "Light")
                checked: popup.backend.theme === "light"
                onActivated: popup.backend.update_theme("light")
            }
            SettingsChoice {
                objectName: "themeDarkButton"
                root: popup.root
                label: popup.root.tr("Тёмная", "Dark")
                checked: popup.backend.theme === "dark"
                onActivated: popup.backend.update_theme("dark")
            }
        }

        // 4. Voice messages: the playback volume.
        SectionLabel {
            objectName: "settingsVoiceLabel"
            root: popup.root
            text: popup.root.tr("ГОЛОСОВЫЕ СООБЩЕНИЯ", "VOICE MESSAGES")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            RowLabel {
                objectName: "settingsVolumeLabel"
                root: popup.root
                Layout.fillWidth: false
                text: popup.root.tr("Громкость", "Volume")
            }
            Slider {
                id: volumeSlider
                objectName: "volumeSlider"
                Layout.fillWidth: true
                from: 50
                to: 200
                // Keys move by 5; the pointer moves freely (no snapping).
                stepSize: 5
                value: popup.backend.voice_volume
                Accessible.name: popup.root.tr("Громкость", "Volume")
                onMoved: popup.backend.update_voice_volume(Math.round(volumeSlider.value))

                background: Rectangle {
                    x: volumeSlider.leftPadding
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    width: volumeSlider.availableWidth
                    height: 4
                    radius: 2
                    color: popup.root.surface3

                    Rectangle {
                        width: volumeSlider.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: popup.root.accent
                    }
                }
                handle: Rectangle {
                    objectName: "volumeHandle"
                    x: volumeSlider.leftPadding
                       + volumeSlider.visualPosition * (volumeSlider.availableWidth - width)
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    width: 18
                    height: 18
                    radius: 9
                    color: volumeSlider.pressed ? "#64b5f6" : popup.root.accent
                    border.width: 1
                    border.color: popup.root.surface0
                }
            }
            Text {
                objectName: "volumeValue"
                Layout.preferredWidth: 42
                horizontalAlignment: Text.AlignRight
                text: popup.shownVolume + "%"
                color: popup.boosted ? "#ffbf69" : popup.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
            }
        }
        Note {
            objectName: "volumeHint"
            root: popup.root
            text: popup.boosted
                  ? popup.root.tr("Усиление выше 100% может добавить искажения на громких записях.",
                                  "Boost above 100% may distort loud recordings.")
                  : popup.root.tr("Используется только при воспроизведении голосовых.",
                                  "Used only for voice playback.")
        }

        // 5. Security and language.
        SectionLabel {
            objectName: "settingsSecurityLabel"
            root: popup.root
            text: popup.root.tr("БЕЗОПАСНОСТЬ И ЯЗЫК", "SECURITY AND LANGUAGE")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            RowLabel {
                objectName: "settingsLanguageLabel"
                root: popup.root
                text: popup.root.tr("Язык интерфейса", "Interface language")
            }
            // The language names read the same in both languages.
            SettingsChoice {
                objectName: "languageRuButton"
                root: popup.root
                label: "Русский"
                checked: popup.backend.language === "ru"
                onActivated: popup.backend.update_language("ru")
            }
            SettingsChoice {
                objectName: "languageEnButton"
                root: popup.root
                label: "English"
                checked: popup.backend.language === "en"
                onActivated: popup.backend.update_language("en")
            }
        }
        Note {
            objectName: "securityNote"
            root: popup.root
            text: popup.root.tr("E2EE-ключ хранится в системном хранилище учётных данных. Перенос аккаунта доступен только через зашифрованный одноразовый пакет.",
                                "The E2EE key is kept in the system credential store. Account transfer is available only through an encrypted one-time package.")
        }

        Button {
            id: devicesButton
            objectName: "settingsDevicesButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            enabled: popup.backend.activated
            text: popup.root.tr("Устройства аккаунта", "Account devices")
            Accessible.name: devicesButton.text
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            contentItem: Text {
                text: devicesButton.text
                font: devicesButton.font
                color: devicesButton.enabled ? popup.root.textPrimary : popup.root.textSecondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                radius: 10
                color: devicesButton.hovered && devicesButton.enabled ? popup.root.surface3
                                                                      : popup.root.surface2
                border.width: 1
                border.color: devicesButton.activeFocus ? popup.root.accent : popup.root.line
            }
            onClicked: {
                popup.close()
                popup.devicesRequested()
            }
        }

    }

    // Below the rows, whatever room they leave, at the bottom right.
    Text {
        objectName: "versionLabel"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 22
        anchors.bottomMargin: 8
        text: "Quorvel 0.2.9"
        // Too faint on the dark popup: there it takes the secondary text.
        color: popup.root.darkTheme ? popup.root.textSecondary : "#617482"
        font.family: "Segoe UI Variable"
        font.pixelSize: 10
    }
}
