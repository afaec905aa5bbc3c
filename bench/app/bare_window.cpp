// The baseline of the start-up benchmark: a bare Qt Quick window of the client's size with
// a ListView of 10,000 text rows, started the way the client starts (Basic style, a
// QGuiApplication and a QQmlApplicationEngine) and measured with the same first-frame probe.

#include <QByteArray>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include "first_frame.hpp"

namespace {
void install_probe() { quorvel::bench::install_first_frame_probe(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(install_probe)

namespace {

const char kDocument[] = R"(
import QtQuick

Window {
    width: 1180
    height: 760
    visible: true
    title: "Bare"
    color: "#F5F7FB"

    ListView {
        anchors.fill: parent
        model: 10000
        delegate: Text {
            required property int index
            width: ListView.view.width
            height: 40
            text: "Row " + index + " · a line of text as long as a message preview"
            color: "#172033"
            font.pixelSize: 15
        }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArray("Basic"));
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(QByteArray(kDocument), QUrl(QStringLiteral("bare.qml")));
    return QGuiApplication::exec();
}
