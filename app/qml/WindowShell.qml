pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

// The window itself and what every area of it shares: the one backend, the palette,
// the motion policy, the bilingual labels and the small text helpers. `Main` builds the
// areas on top of it; each area reaches these names through the window it is given.
ApplicationWindow {
    id: root

    width: 1180
    height: 760
    minimumWidth: 780
    minimumHeight: 520
    visible: true
    title: "Quorvel"
    color: root.surface0

    readonly property bool compactLayout: root.width < 1040
    readonly property int contentGutter: compactLayout ? 12 : 20
    readonly property string iconRoot: "qrc:/qt/qml/Quorvel/Tovin/assets/icons/"

    readonly property alias backend: backend
    readonly property alias motion: motion

    // Composer: file dialogs and the voice-recording gesture.
    property int attachmentSaveIndex: -1
    property int recordingElapsedMs: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0
    // Calls.
    property int callSeconds: 0
    property string previousCallPhase: "idle"
    // Sidebar and the new-chat overlay.
    property bool showNewChat: false
    property bool newChatIsGroup: false
    property int sidebarWidth: 292
    // Chat header: message search.
    property bool showMessageSearch: false
    property bool messageSearchFuzzy: false
    // Message editing.
    property string editMessageEventId: ""
    // Activation screen.
    property int activationStep: 0

    // Theme. The desktop's light/dark preference reaches the application palette (the
    // shell reads it from the desktop portal); its window colour tells which one it is.
    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    readonly property bool systemDark: systemPalette.window.hslLightness < 0.5
    readonly property bool darkTheme: backend.theme === "dark"
                                      || (backend.theme === "system" && systemDark)

    readonly property color surface0: darkTheme ? "#0C1220" : "#F5F7FB"
    readonly property color surface1: darkTheme ? "#121B2B" : "#FFFFFF"
    readonly property color surface2: darkTheme ? "#1C2940" : "#EDF1F7"
    readonly property color surface3: darkTheme ? "#182338" : "#E8EBFF"
    readonly property color line: darkTheme ? "#2A3952" : "#D8E0EC"
    readonly property color textPrimary: darkTheme ? "#F4F6FB" : "#172033"
    readonly property color textSecondary: darkTheme ? "#9EABC0" : "#5E6B80"
    readonly property color accent: darkTheme ? "#8291FF" : "#5267E8"
    readonly property color accentDark: darkTheme ? "#6C7CF2" : "#4357CF"
    readonly property color outgoing: darkTheme ? "#28365F" : "#E8EBFF"
    readonly property color incoming: surface1
    // Selected text on the accent: the light theme's ground is too faint there, its card
    // white reads.
    readonly property color selectedText: darkTheme ? surface0 : surface1

    ChatBackend {
        id: backend
        Component.onCompleted: {
            backend.check_server()
            backend.start_sync()
        }
        // The backend starts one sync loop only; repeated calls are harmless.
        onActivatedChanged: {
            if (backend.activated)
                backend.start_sync()
        }
    }

    MotionPolicy {
        id: motion
        reduced: backend.reduced_motion
    }

    // The backend raises notifications only while the window is not in front of the user:
    // visible means active and not minimised.
    function reportVisibility() {
        backend.set_app_visible(root.active && root.visibility !== Window.Minimized)
    }
    onActiveChanged: reportVisibility()
    onVisibilityChanged: reportVisibility()
    Component.onCompleted: reportVisibility()

    // The devices popup lives in Main; it is opened from the settings popup, and only for
    // an activated device.
    signal devicesPopupRequested()
    function openDevicesPopup() {
        if (backend.activated)
            root.devicesPopupRequested()
    }

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    function copyText(value) {
        clipboardEditor.text = value
        clipboardEditor.selectAll()
        clipboardEditor.copy()
        clipboardEditor.deselect()
        clipboardEditor.text = ""
    }

    function twoDigits(value) {
        return (value < 10 ? "0" : "") + value
    }

    function formatDuration(seconds) {
        const minutes = Math.floor(seconds / 60)
        return twoDigits(minutes) + ":" + twoDigits(Math.floor(seconds - minutes * 60))
    }

    function formatRecording(milliseconds) {
        if (milliseconds < 1000)
            return "00:00." + Math.floor(milliseconds / 100)
        return formatDuration(Math.floor(milliseconds / 1000))
    }

    function voiceLabel(value) {
        return String(value).replace(/^▶\s*/, "")
    }

    // The first two characters of a name in upper case, counted in code points so that a
    // character outside the Basic Multilingual Plane is never cut in half.
    function initials(name, fallback) {
        const text = String(name)
        if (text.length === 0)
            return fallback
        let end = 0
        for (let taken = 0; taken < 2 && end < text.length; ++taken) {
            const unit = text.charCodeAt(end)
            const pair = unit >= 0xD800 && unit <= 0xDBFF && end + 1 < text.length
                    && text.charCodeAt(end + 1) >= 0xDC00 && text.charCodeAt(end + 1) <= 0xDFFF
            end += pair ? 2 : 1
        }
        return text.substring(0, end).toUpperCase()
    }

    // White space at both ends removed, as the backend trims before it sends.
    function trimmed(value) {
        return String(value).replace(/^[\s\u0085]+|[\s\u0085]+$/g, "")
    }

    // Length of the text in UTF-8; an unpaired surrogate counts as the U+FFFD it becomes.
    function utf8Length(value) {
        const text = String(value)
        let bytes = 0
        for (let i = 0; i < text.length; ++i) {
            const unit = text.charCodeAt(i)
            if (unit < 0x80) {
                bytes += 1
            } else if (unit < 0x800) {
                bytes += 2
            } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.length
                       && text.charCodeAt(i + 1) >= 0xDC00 && text.charCodeAt(i + 1) <= 0xDFFF) {
                bytes += 4
                ++i
            } else {
                bytes += 3
            }
        }
        return bytes
    }

    // Text for a one-line field: each line break (CR LF, CR, LF or a Unicode line or
    // paragraph separator) becomes a blank, so the words of two lines never run together.
    function oneLine(value) {
        return String(value).replace(/\r\n|[\r\n\u2028\u2029]/g, " ")
    }

    // After an edit of a one-line field whose text was `before`: the line breaks the edit
    // brought in (a paste by any route: the keys, the X11 selection's middle click) become
    // blanks, and the cursor stands after them. Line breaks the text had before stay: an
    // edited message keeps its own lines.
    function keepEditOnOneLine(field, before) {
        const after = field.text
        const shortest = Math.min(before.length, after.length)
        let start = 0
        while (start < shortest && before[start] === after[start])
            ++start
        let kept = 0
        while (kept < shortest - start
               && before[before.length - 1 - kept] === after[after.length - 1 - kept])
            ++kept
        const added = after.slice(start, after.length - kept)
        const flat = oneLine(added)
        if (flat === added)
            return
        field.text = after.slice(0, start) + flat + after.slice(after.length - kept)
        field.cursorPosition = start + flat.length
    }

    // Outside text placed inside rich text.
    function escapeHtml(value) {
        return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;")
                            .replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    // The local path of a file URL, percent-escapes decoded, as QUrl::toLocalFile gives it.
    function localPath(url) {
        const text = String(url)
        if (!text.startsWith("file:"))
            return text
        let path = text.substring(5)
        if (path.startsWith("///"))
            path = path.substring(2)
        else if (path.startsWith("//localhost/"))
            path = path.substring(11)
        try {
            return decodeURIComponent(path)
        } catch (error) {
            return path
        }
    }

    // Copies through a hidden editor: the clipboard is reached without a helper object.
    TextEdit {
        id: clipboardEditor
        visible: false
        textFormat: TextEdit.PlainText
    }
}
