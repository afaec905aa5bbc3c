pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Dialogs
import Quorvel.Tovin

// The composer's file picker: the platform's open dialog. The file chosen is sent as an
// attachment to the open conversation.
FileDialog {
    id: picker

    required property WindowShell root

    title: picker.root.tr("Выберите файл или изображение", "Choose a file or image")
    fileMode: FileDialog.OpenFile
    onAccepted: picker.root.backend.send_attachment(picker.root.localPath(picker.selectedFile))
}
