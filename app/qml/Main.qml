import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Tovin

ApplicationWindow {
    id: root
    width: 1180; height: 760; visible: true; title: "Quorvel"
    ChatBackend { id: backend }
    MotionPolicy { id: motion; reduced: false }
}
