import QtQml
import QtQuick

// Animation durations in milliseconds, each with a value for reduced motion and one
// for full motion, and the easing curves of entering and leaving items.
QtObject {
    required property bool reduced

    readonly property int instant: reduced ? 0 : 1
    readonly property int hover: reduced ? 0 : 110
    readonly property int badge: reduced ? 60 : 160
    readonly property int message: reduced ? 60 : 200
    readonly property int selection: reduced ? 60 : 200
    readonly property int popover: reduced ? 60 : 180
    readonly property int dialog: reduced ? 60 : 240
    readonly property int scroll: reduced ? 0 : 220

    readonly property int enterEasing: Easing.OutCubic
    readonly property int exitEasing: Easing.InCubic
}
