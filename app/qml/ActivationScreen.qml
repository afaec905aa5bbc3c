pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Tovin

// The full-window screen of a device without a session: a welcome step, signing in with
// an invite token (`activate`), and connecting to an existing account with a link code
// from a trusted device. It hands every text to the backend as typed and checks nothing
// itself; the backend answers through the status line, and the screen goes away as soon
// as the device is activated.
Rectangle {
    id: screen

    required property WindowShell root
    required property ChatBackend backend

    readonly property int step: screen.root.activationStep
    readonly property bool wordsReady: screen.backend.target_link_state === "sas_ready"

    readonly property alias nameField: nameField
    readonly property alias tokenField: tokenField
    readonly property alias codeField: codeField
    readonly property alias mainButton: mainButton

    // The card keeps the dark look in both themes, so the texts on it keep the dark
    // palette's colours: the light theme's dark text could not be read on it.
    readonly property color cardTextPrimary: "#F4F6FB"
    readonly property color cardTextSecondary: "#9EABC0"

    color: screen.root.surface0
    clip: true

    // The status line says whether the server answers, and after an attempt how it went.
    // It is drawn as a failure while it holds the answer to an attempt that did not go
    // through; any later status (a server check, the next attempt) is drawn as usual.
    property bool statusIsFailure: false
    property bool attemptPending: false

    function attempt(call) {
        screen.statusIsFailure = false
        screen.attemptPending = true
        call()
        if (!screen.backend.busy)
            screen.finishAttempt()
    }

    // Runs once the backend has answered: at once for a refusal, or when it is no longer
    // busy (the status that reports the outcome follows that change).
    function finishAttempt() {
        if (!screen.attemptPending || screen.backend.busy)
            return
        screen.attemptPending = false
        screen.statusIsFailure = !screen.backend.activated && !screen.wordsReady
    }

    Timer {
        id: attemptAnswered
        interval: 0
        onTriggered: screen.finishAttempt()
    }

    Connections {
        target: screen.backend
        function onBusyChanged() {
            if (!screen.backend.busy && screen.attemptPending)
                attemptAnswered.restart()
        }
        function onStatusChanged() {
            if (!screen.attemptPending)
                screen.statusIsFailure = false
        }
    }

    function pressMain() {
        if (screen.backend.busy)
            return
        if (screen.step === 0)
            screen.root.activationStep = 1
        else if (screen.step === 1)
            screen.attempt(() => screen.backend.activate(tokenField.text, nameField.text))
        else if (screen.wordsReady)
            screen.attempt(() => screen.backend.confirm_existing_account_sas())
        else
            screen.attempt(() => screen.backend.connect_existing_account(codeField.text,
                                                                          nameField.text))
    }

    function goBack() {
        if (screen.step === 2)
            screen.backend.cancel_existing_account_link()
        screen.root.activationStep = 0
    }

    // The keyboard starts where the step begins: the main button on the welcome step, the
    // name field on the others. Keys never reach the covered window beneath.
    function focusStep() {
        if (!screen.visible)
            return
        if (screen.step === 0)
            mainButton.forceActiveFocus()
        else
            nameField.forceActiveFocus()
    }

    onStepChanged: screen.focusStep()
    onVisibleChanged: screen.focusStep()
    Component.onCompleted: screen.focusStep()

    // Nothing beneath the screen reacts to the pointer while it is shown.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        width: 540
        height: 540
        x: -210
        y: -250
        radius: width / 2
        color: "#0f2b29"
        opacity: 0.55
    }

    Rectangle {
        width: 420
        height: 420
        x: screen.width - width + 170
        y: screen.height - height + 220
        radius: width / 2
        color: "#13283b"
        opacity: 0.5
    }

    Rectangle {
        id: card
        objectName: "activationCard"
        anchors.centerIn: parent
        width: 460
        height: Math.min(620, screen.height - 40)
        radius: 24
        color: "#111a24"
        border.width: 1
        border.color: screen.root.line

        // A window lower than the content scrolls the card's content instead of letting
        // it run over the card's edge.
        Flickable {
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            contentWidth: width
            contentHeight: content.height + 2 * 37
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: content
                x: 37
                y: 37
                width: card.width - 2 * 38
                spacing: 15

                Rectangle {
                    objectName: "activationLogo"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 62
                    Layout.preferredHeight: 62
                    radius: 20
                    color: screen.root.accent

                    Text {
                        anchors.centerIn: parent
                        text: "Q"
                        color: "#07110e"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 28
                        font.bold: true
                    }
                }

                Text {
                    objectName: "activationHeading"
                    Layout.fillWidth: true
                    Layout.topMargin: 5
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.step === 0 ? screen.root.tr("Добро пожаловать", "Welcome")
                        : screen.step === 1 ? screen.root.tr("Вход в аккаунт", "Sign in")
                        : screen.root.tr("Подключить аккаунт", "Connect account")
                    color: screen.cardTextPrimary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "activationSubtitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: screen.step === 0
                          ? screen.root.tr("Приватные сообщения и звонки на вашем сервере. Для входа понадобится одноразовый токен.",
                                           "Private messages and calls on your server. You will need a one-time token to sign in.")
                          : screen.step === 1
                          ? screen.root.tr("Введите токен. Если это ваше первое устройство — также укажите имя.",
                                           "Enter the token. If this is your first device, also provide your name.")
                          : screen.root.tr("Введите полный код с доверенного устройства. Секрет не сокращается и не отправляется сторонним сервисам.",
                                           "Enter the complete code from a trusted device. The secret is never shortened or sent to third parties.")
                    color: screen.cardTextSecondary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 13
                }


                StyledField {
                    id: nameField
                    objectName: "activationNameField"
                    root: screen.root
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    visible: screen.step !== 0
                    enabled: !screen.backend.busy
                    placeholderText: screen.step === 1 ? screen.root.tr("Ваше имя", "Your name")
                                                       : screen.root.tr("Имя этого устройства",
                                                                        "This device name")
                }

                StyledField {
                    id: tokenField
                    objectName: "activationTokenField"
                    root: screen.root
                    Layout.fillWidth: true
                    visible: screen.step === 1
                    enabled: !screen.backend.busy
                    placeholderText: screen.root.tr("Токен доступа", "Access token")
                }

                StyledField {
                    id: codeField
                    objectName: "activationCodeField"
                    root: screen.root
                    Layout.fillWidth: true
                    visible: screen.step === 2 && !screen.wordsReady
                    enabled: !screen.backend.busy
                    placeholderText: screen.root.tr("Полный код ZE1-…", "Full ZE1-… code")
                }

                Rectangle {
                    objectName: "activationWordsBox"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 100
                    visible: screen.step === 2 && screen.wordsReady
                    radius: 12
                    color: "#15261f"
                    border.width: 1
                    border.color: "#315b4b"

                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        spacing: 8

                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: screen.root.tr("Сверьте слова на обоих устройствах",
                                                 "Compare the words on both devices")
                            color: screen.cardTextSecondary
                            font.family: "Segoe UI Variable"
                        }

                        Text {
                            objectName: "activationWords"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                            textFormat: Text.PlainText
                            text: screen.backend.target_link_sas
                            color: screen.root.accent
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 17
                            font.weight: Font.DemiBold
                        }
                    }
                }


                PrimaryButton {
                    id: mainButton
                    objectName: "activationMainButton"
                    root: screen.root
                    Layout.fillWidth: true
                    Layout.topMargin: screen.step === 0 ? 42 : 0
                    enabled: !screen.backend.busy
                    text: screen.step === 0 ? screen.root.tr("Продолжить", "Continue")
                        : screen.backend.busy ? screen.root.tr("Подключение…", "Connecting…")
                        : screen.step === 1 ? screen.root.tr("Войти", "Sign in")
                        : screen.wordsReady ? screen.root.tr("Слова совпадают — подключить",
                                                             "Words match — connect")
                        : screen.root.tr("Начать безопасное подключение",
                                         "Start secure connection")
                    onClicked: screen.pressMain()
                }

                Button {
                    id: linkButton
                    objectName: "activationLinkButton"
                    Layout.fillWidth: true
                    flat: true
                    visible: screen.step === 0
                    text: screen.root.tr("Подключить существующий аккаунт",
                                         "Connect existing account")
                    font.family: "Segoe UI Variable"
                    contentItem: Text {
                        text: linkButton.text
                        font: linkButton.font
                        color: linkButton.hovered ? screen.cardTextPrimary
                                                  : screen.cardTextSecondary
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    onClicked: screen.root.activationStep = 2
                }

                Button {
                    id: backButton
                    objectName: "activationBackButton"
                    Layout.fillWidth: true
                    flat: true
                    visible: screen.step !== 0
                    text: screen.root.tr("Назад", "Back")
                    font.family: "Segoe UI Variable"
                    contentItem: Text {
                        text: backButton.text
                        font: backButton.font
                        color: backButton.hovered ? screen.cardTextPrimary
                                                  : screen.cardTextSecondary
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    onClicked: screen.goBack()
                }

                Row {
                    objectName: "activationStatusRow"
                    Layout.alignment: Qt.AlignHCenter
                    visible: screen.step !== 0
                    spacing: 8

                    Rectangle {
                        objectName: "activationStatusDot"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 7
                        height: 7
                        radius: 3.5
                        color: screen.backend.online ? screen.root.accent : "#ef727b"
                    }

                    Text {
                        objectName: "activationStatusText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, content.width - 15)
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        text: screen.backend.status
                        color: screen.backend.online && !screen.statusIsFailure ? "#8edcbe"
                                                                                : "#d88389"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 11
                    }
                }


                Rectangle {
                    id: note
                    objectName: "activationNote"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 60
                    Layout.topMargin: 4
                    visible: screen.step === 1
                    radius: 12
                    color: "#231c17"
                    border.width: 1
                    border.color: "#4a3625"

                    Text {
                        anchors.fill: parent
                        anchors.margins: 10
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.WordWrap
                        text: screen.root.tr("После активации приложение создаст E2EE-ключ этого устройства. Сверяйте код безопасности с собеседником.",
                                             "After activation the app creates this device's E2EE key. Compare the safety code with your contact.")
                        color: "#d5a66f"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
