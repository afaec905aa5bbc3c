import QtQml
QtObject {
    required property bool reduced
}
