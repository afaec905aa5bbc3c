pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quorvel.Tovin

// The devices of the own account with their trust state, and the existing-device side of
// linking a new one: the form for a one-time code, the code with its cancel button and the
// raw link state, and the words to compare. The backend fetches and verifies the list and
// drives the link; this popup shows what it reports and polls a link under way.
Popup {
    id: popup

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    // The parsed device entries the cards show, re-read from the backend.
    property var devices: []

    readonly property string linkState: popup.backend.device_link_state
    readonly property bool linkWaiting: linkState === "pending" || linkState === "claimed"
                                        || linkState === "approved" || linkState === "key_setup"

    // One entry per device; a text that is empty or does not read gives an empty entry.
    function readDevices() {
        const entries = []
        for (let i = 0; i < popup.backend.account_device_count; ++i) {
            const text = popup.backend.account_device_at(i)
            let entry = {}
            if (text !== "") {
                try {
                    const parsed = JSON.parse(text)
                    if (parsed !== null && typeof parsed === "object")
                        entry = parsed
                } catch (error) {
                    entry = {}
                }
            }
            entries.push(entry)
        }
        popup.devices = entries
    }

    function statusColor(state) {
        if (state === "active")
            return "#62d5a7"
        if (state === "revoked")
            return "#ff6b7a"
        return "#ffbf69"
    }

    function statusWord(state) {
        if (state === "active")
            return popup.root.tr("Активно", "Active")
        if (state === "revoked")
            return popup.root.tr("Деактивировано", "Deactivated")
        if (state === "security_blocked")
            return popup.root.tr("Доступ заблокирован", "Access blocked")
        return popup.root.tr("Настройка не завершена", "Setup incomplete")
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(760, popup.root.width - 40)
    height: Math.min(640, popup.root.height - 40)
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: popup.motion.popover
            easing.type: popup.motion.enterEasing
        }
    }

    onAboutToShow: {
        popup.readDevices()
        popup.backend.refresh_account_devices()
    }

    background: Rectangle {
        color: popup.root.surface1
        border.width: 1
        border.color: popup.root.line
        radius: 12
    }

    // The cards follow the list: a new count, and every verified refresh (a device may
    // change its state or its name while the count stays the same).
    Connections {
        target: popup.backend
        function onAccount_device_countChanged() {
            popup.readDevices()
        }
        function onDevice_trust_stateChanged() {
            if (popup.backend.device_trust_state === "verified")
                popup.readDevices()
        }
    }

    // Follows a link under way while the popup is open.
    Timer {
        id: linkPoll
        objectName: "deviceLinkPoll"
        interval: 1500
        repeat: true
        running: popup.opened && popup.linkWaiting
        onTriggered: popup.backend.refresh_device_link()
    }

    Column {
        id: content
        x: 22
        y: 22
        width: popup.width - 44
        height: popup.height - 44
        spacing: 14

        Item {
            id: heading
            width: content.width
            height: 44

            Text {
                id: title
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: popup.root.tr("Устройства", "Devices")
                color: popup.root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 22
                font.weight: Font.DemiBold
            }
            Text {
                id: trustLine
                objectName: "deviceTrustLine"
                anchors.left: title.right
                anchors.leftMargin: 14
                anchors.right: closeButton.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                readonly property string trustState: popup.backend.device_trust_state
                text: trustState === "verified"
                      ? popup.root.tr("Цепочка доверия подтверждена ✓", "Device trust chain verified ✓")
                      : trustState === "loading"
                        ? popup.root.tr("Проверяем цепочку доверия…", "Verifying device trust chain…")
                        : trustState === "fork" || trustState === "rollback"
                          ? popup.root.tr("Обнаружен конфликт цепочки доверия",
                                          "Device trust chain conflict")
                          : popup.root.tr("Показаны последние проверенные данные",
                                          "Showing last verified data")
                // The green of a verified chain cannot be read on the light popup: there it
                // takes the nearest light palette colour that can.
                color: trustState === "verified" ? (popup.root.darkTheme ? "#62d5a7"
                                                                         : popup.root.textSecondary)
                     : trustState === "fork" || trustState === "rollback" ? "#ff6b7a"
                     : popup.root.textSecondary
                elide: Text.ElideRight
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: trustLine.text
            }
            Rectangle {
                id: closeButton
                anchors.right: parent.right
                width: 44
                height: 44
                radius: 12
                color: closeArea.containsMouse ? popup.root.surface3 : "transparent"
                Behavior on color { ColorAnimation { duration: popup.motion.hover } }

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
                    objectName: "devicesCloseButton"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: popup.root.tr("Закрыть устройства", "Close devices")
                    onActivated: popup.close()
                }
            }
        }

        Rectangle {
            width: content.width
            height: 1
            color: popup.root.line
        }

        Flickable {
            id: scroller
            objectName: "devicesScroller"
            width: content.width
            height: content.height - heading.height - 1 - 2 * content.spacing
            clip: true
            contentWidth: width
            contentHeight: list.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: list
                width: popup.width - 44
                spacing: 10

                Text {
                    objectName: "devicesEmptyText"
                    width: list.width
                    visible: popup.backend.account_device_count === 0
                    text: popup.backend.device_trust_state === "loading"
                          ? popup.root.tr("Загружаем устройства…", "Loading devices…")
                          : popup.root.tr("Нет проверенных данных об устройствах.",
                                          "No verified device data.")
                    wrapMode: Text.Wrap
                    color: popup.root.textSecondary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 13
                }

                Repeater {
                    model: popup.devices

                    delegate: Rectangle {
                        id: card
                        objectName: "deviceCard"

                        required property var modelData
                        required property int index

                        readonly property string deviceName: typeof modelData.name === "string"
                                                             ? modelData.name : ""
                        readonly property string platform: typeof modelData.platform === "string"
                                                           ? modelData.platform : ""
                        readonly property string deviceState: typeof modelData.state === "string"
                                                              ? modelData.state : ""
                        readonly property string deviceId: typeof modelData.device_id === "string"
                                                           ? modelData.device_id : ""
                        readonly property bool current: modelData.current === true

                        width: list.width
                        height: 82
                        radius: 10
                        color: popup.root.surface2
                        border.width: 1
                        border.color: card.current ? popup.root.accent : popup.root.line

                        Row {
                            id: cardRow
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 12

                            Rectangle {
                                objectName: "deviceStatusDot"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 10
                                height: 10
                                radius: 5
                                color: popup.statusColor(card.deviceState)
                            }

                            Column {
                                anchors.verticalCenter: parent.verticalCenter
                                width: cardRow.width - 10 - cardRow.spacing
                                       - (deactivate.visible ? deactivate.width + cardRow.spacing : 0)
                                spacing: 4

                                Text {
                                    objectName: "deviceName"
                                    width: parent.width
                                    text: (card.deviceName !== ""
                                           ? card.deviceName
                                           : popup.root.tr("Неизвестное устройство", "Unknown device"))
                                          + (card.current ? popup.root.tr(" · Это устройство",
                                                                          " · This device")
                                                          : "")
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: popup.root.textPrimary
                                    font.family: "Segoe UI Variable"
                                    font.pixelSize: 14
                                    font.weight: card.current ? Font.DemiBold : Font.Normal
                                }
                                Text {
                                    objectName: "deviceDetail"
                                    width: parent.width
                                    text: (card.platform !== "" ? card.platform : "unknown")
                                          + " · " + popup.statusWord(card.deviceState)
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: popup.root.textSecondary
                                    font.family: "Segoe UI Variable"
                                    font.pixelSize: 12
                                }
                            }

                            Button {
                                id: deactivate
                                objectName: "deactivateDeviceButton"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: !card.current && card.deviceState === "active"
                                enabled: popup.backend.device_trust_state !== "deactivating"
                                text: popup.root.tr("Деактивировать", "Deactivate")
                                font.family: "Segoe UI Variable"
                                font.pixelSize: 13
                                Accessible.name: deactivate.text
                                Accessible.description: popup.root.tr(
                                    "Деактивация станет доступна после подтверждения личности.",
                                    "Deactivation requires identity confirmation.")
                                onClicked: popup.backend.deactivate_account_device(card.deviceId)
                            }
                        }
                    }
                }

                Rectangle {
                    width: list.width
                    height: 1
                    color: popup.root.line
                }

                Text {
                    width: list.width
                    text: popup.root.tr("Подключить устройство", "Connect device")
                    color: popup.root.textPrimary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }

                Text {
                    width: list.width
                    text: popup.root.tr("Новое устройство получит доступ к аккаунту и будущим зашифрованным сообщениям. Старые сообщения не переносятся. Потеря всех доверенных устройств не восстанавливается.",
                                        "The new device joins this account and receives future encrypted messages. Old messages are not transferred. Losing every trusted device is not recoverable.")
                    wrapMode: Text.Wrap
                    color: popup.root.textSecondary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }

                Row {
                    id: form
                    width: list.width
                    spacing: 10

                    StyledField {
                        id: nameField
                        objectName: "deviceLinkNameField"
                        root: popup.root
                        width: form.width - platformField.width - createButton.width
                               - 2 * form.spacing
                        height: createButton.height
                        maximumLength: 80
                        placeholderText: popup.root.tr("Название нового устройства",
                                                       "New device name")
                        Accessible.name: nameField.placeholderText
                    }
                    StyledField {
                        id: platformField
                        objectName: "deviceLinkPlatformField"
                        root: popup.root
                        width: 180
                        height: createButton.height
                        maximumLength: 40
                        Accessible.name: popup.root.tr("Платформа", "Platform")
                        // Set once per window, not bound: what the user types stays.
                        Component.onCompleted: platformField.text = Qt.platform.os
                    }
                    PrimaryButton {
                        id: createButton
                        objectName: "createLinkCodeButton"
                        root: popup.root
                        text: popup.root.tr("Создать код", "Create code")
                        enabled: popup.backend.device_trust_state === "verified"
                                 && popup.linkState !== "creating"
                        onClicked: popup.backend.begin_device_link(nameField.text,
                                                                   platformField.text)
                    }
                }

                Column {
                    objectName: "deviceLinkCodeBlock"
                    width: list.width
                    spacing: 10
                    visible: popup.backend.device_link_code !== ""

                    TextArea {
                        objectName: "deviceLinkCode"
                        width: parent.width
                        readOnly: true
                        selectByMouse: false
                        wrapMode: TextEdit.WrapAnywhere
                        textFormat: TextEdit.PlainText
                        text: popup.backend.device_link_code
                        color: popup.root.textPrimary
                        font.family: "Cascadia Mono"
                        font.pixelSize: 14
                        Accessible.name: popup.root.tr("Одноразовый код подключения",
                                                       "One-time device link code")
                        background: Rectangle {
                            radius: 10
                            color: popup.root.surface2
                            border.width: 1
                            border.color: popup.root.line
                        }
                    }

                    Item {
                        width: parent.width
                        height: cancelLink.height

                        Button {
                            id: cancelLink
                            objectName: "cancelDeviceLinkButton"
                            text: popup.root.tr("Отменить подключение", "Cancel link")
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 13
                            Accessible.name: cancelLink.text
                            onClicked: popup.backend.cancel_device_link()
                        }
                        Text {
                            objectName: "deviceLinkStateText"
                            anchors.right: parent.right
                            anchors.left: cancelLink.right
                            anchors.leftMargin: 12
                            anchors.verticalCenter: cancelLink.verticalCenter
                            horizontalAlignment: Text.AlignRight
                            text: popup.linkState
                            textFormat: Text.PlainText
                            elide: Text.ElideLeft
                            color: popup.root.textSecondary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 12
                        }
                    }
                }

                Rectangle {
                    objectName: "deviceLinkSasBox"
                    width: list.width
                    height: 112
                    radius: 10
                    color: popup.root.surface2
                    border.width: 1
                    border.color: popup.root.accent
                    visible: popup.linkState === "sas_pending"

                    Column {
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 6

                        Text {
                            width: parent.width
                            text: popup.root.tr("Сравните код на обоих устройствах. Подтверждайте только при полном совпадении.",
                                                "Compare the code on both devices. Confirm only if every word matches.")
                            wrapMode: Text.Wrap
                            color: popup.root.textPrimary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 12
                        }
                        Text {
                            objectName: "deviceLinkSas"
                            width: parent.width
                            text: popup.backend.device_link_sas
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            color: popup.root.accent
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 13
                            font.bold: true
                        }
                        Button {
                            id: confirmSas
                            objectName: "confirmDeviceLinkButton"
                            height: 30
                            text: popup.root.tr("Коды совпадают", "Codes match")
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 13
                            Accessible.name: confirmSas.text
                            onClicked: popup.backend.approve_device_link()
                        }
                    }
                }
            }
        }
    }
}
