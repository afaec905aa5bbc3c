pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qt.labs.folderlistmodel
import Quorvel.Tovin

// The dialog that saves an attachment: the folders and files of one folder, a way up, the
// file name (the attachment's own name is proposed and kept while the reader moves between
// folders) and the save button. A file already at the chosen name is replaced only after the
// dialog said so for that very name. Saving hands the attachment of `root.attachmentSaveIndex`
// to the backend and leaves the chosen file in `selectedFile`.
Popup {
    id: dialog

    required property WindowShell root
    required property ChatBackend backend
    required property MotionPolicy motion

    // The file that accepting saves to: the current folder and the name in the field.
    property url selectedFile
    // The folder shown. The list starts in the working folder without saying so, so this
    // is taken from it when the dialog first opens.
    property url currentFolder
    readonly property alias nameField: nameField

    readonly property string name: nameField.text
    // A bare name only: no folder part, not one of the two folder links.
    readonly property bool nameUsable: dialog.root.trimmed(dialog.name) !== ""
                                       && dialog.name.indexOf("/") < 0
                                       && dialog.name !== "." && dialog.name !== ".."
    readonly property string chosenFile: dialog.fileUrlIn(dialog.currentFolder, dialog.name)
    // Counts the changes of the folder's list: its entries come from another thread after
    // the folder changed, and a file that appears or goes while the dialog is open changes
    // it again, sometimes without changing the number of entries.
    property int listing: 0
    // Where the name stands in the folder's list (-1 when no entry has it), read again
    // whenever the list changes.
    readonly property int nameIndex: dialog.folderModel !== null && dialog.listing >= 0
                                     && dialog.folderModel.count >= 0 && dialog.nameUsable
                                     ? dialog.folderModel.indexOf(dialog.chosenFile)
                                     : -1
    readonly property bool nameIsFolder: dialog.nameIndex >= 0
                                         && dialog.folderModel.isFolder(dialog.nameIndex)
    // A file the list has not shown yet that the backend found at the chosen name when
    // asked to save: the dialog says so for that name as for one the list shows.
    property string foundFile: ""
    readonly property bool replaces: dialog.nameIndex >= 0 && !dialog.nameIsFolder
                                     || dialog.nameUsable && dialog.foundFile === dialog.chosenFile
    readonly property bool canSave: dialog.nameUsable && !dialog.nameIsFolder

    signal accepted()

    function fileUrlIn(folder, name) {
        return String(folder).replace(/\/+$/, "") + "/" + encodeURIComponent(name)
    }

    // Opens the dialog with `name` in the field: the attachment's name without any folder
    // part (the sender chose it).
    function proposeName(name) {
        dialog.listFolders()
        const base = String(name).split(/[\\/]/).pop()
        nameField.text = base === "." || base === ".." ? "" : base
        dialog.selectedFile = dialog.fileUrlIn(dialog.folderModel.folder, nameField.text)
        dialog.currentFolder = dialog.folderModel.folder
    }

    function openFolder(folder) {
        dialog.listFolders()
        dialog.folderModel.folder = folder
        dialog.currentFolder = dialog.folderModel.folder
    }

    // The folder list reads the disk: it is made when the dialog is first needed, not with
    // the window.
    property FolderListModel folderModel: null
    function listFolders() {
        if (dialog.folderModel === null)
            dialog.folderModel = folderModelComponent.createObject(dialog)
    }
    Connections {
        target: dialog.folderModel
        function onRowCountChanged() { ++dialog.listing }
        function onCountChanged() { ++dialog.listing }
        function onDataChanged() { ++dialog.listing }
        function onRowsInserted() { ++dialog.listing }
        function onRowsRemoved() { ++dialog.listing }
        function onModelReset() { ++dialog.listing }
        function onLayoutChanged() { ++dialog.listing }
        function onStatusChanged() { ++dialog.listing }
    }

    // Saves to the chosen file. Replacing is agreed to only while the dialog says the file
    // will be replaced; the backend looks at the disk again and starts nothing when it finds
    // a file there that was not agreed to, and the dialog then says so.
    function save() {
        if (!dialog.canSave)
            return
        const file = dialog.chosenFile
        if (!dialog.backend.save_attachment(dialog.root.attachmentSaveIndex,
                                            dialog.root.localPath(file), dialog.replaces)) {
            dialog.foundFile = file
            return
        }
        dialog.foundFile = ""
        dialog.selectedFile = file
        dialog.close()
        dialog.accepted()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, dialog.root.width - 40)
    height: Math.min(480, dialog.root.height - 40)
    padding: 20
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        dialog.listFolders()
        dialog.foundFile = ""
    }
    onOpened: nameField.forceActiveFocus()

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: dialog.motion.dialog
            easing.type: dialog.motion.enterEasing
        }
    }

    background: Rectangle {
        color: dialog.root.surface1
        border.width: 1
        border.color: dialog.root.line
        radius: 10
    }

    // It starts in the working folder, as the platform's dialogs do, and stays where the
    // reader left it.
    Component {
        id: folderModelComponent
        FolderListModel {
            showDirsFirst: true
            showDotAndDotDot: false
            showHidden: false
            sortCaseSensitive: false
        }
    }

    Column {
        id: content
        anchors.fill: parent
        spacing: 12

        Text {
            objectName: "saveDialogTitle"
            width: parent.width
            text: dialog.root.tr("Сохранить файл", "Save file")
            color: dialog.root.textPrimary
            elide: Text.ElideRight
            font.family: "Segoe UI Variable"
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        // The folder the list shows, and the way to the one above it.
        Item {
            width: parent.width
            height: 36

            Rectangle {
                id: upButton
                width: 36
                height: 36
                radius: 8
                color: upArea.containsMouse ? dialog.root.surface3 : dialog.root.surface2
                border.width: 1
                border.color: dialog.root.line
                opacity: upArea.enabled ? 1 : 0.5

                Text {
                    anchors.centerIn: parent
                    text: "↑"
                    color: dialog.root.textPrimary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                AccessibleMouseArea {
                    id: upArea
                    objectName: "saveDialogUpButton"
                    anchors.fill: parent
                    enabled: String(dialog.currentFolder) !== ""
                             && dialog.root.localPath(dialog.currentFolder) !== "/"
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    accessibleName: dialog.root.tr("Папка выше", "Parent folder")
                    onActivated: dialog.openFolder(dialog.folderModel.parentFolder)
                }
            }

            Text {
                objectName: "saveDialogFolder"
                x: upButton.width + 10
                width: parent.width - x
                anchors.verticalCenter: parent.verticalCenter
                text: dialog.root.localPath(dialog.currentFolder)
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: dialog.root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
            }
        }

        Rectangle {
            width: parent.width
            // The rest of the dialog; a hidden notice takes no place and no spacing.
            height: content.height - y - nameField.height - buttons.height
                    - (notice.visible ? notice.height + 3 * content.spacing : 2 * content.spacing)
            radius: 8
            color: dialog.root.surface0
            border.width: 1
            border.color: dialog.root.line
            clip: true

            ListView {
                id: entries
                objectName: "saveDialogEntries"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: dialog.folderModel
                ScrollBar.vertical: ScrollBar {}

                // A folder opens on activation; a file gives its name to the field, so
                // that saving replaces it.
                delegate: Rectangle {
                    id: entry
                    objectName: "saveDialogEntry"

                    required property string fileName
                    required property bool fileIsDir
                    required property url fileUrl

                    width: entries.width
                    height: 32
                    color: entryArea.containsMouse || entryArea.activeFocus ? dialog.root.surface2
                                                                            : "transparent"

                    Text {
                        x: 12
                        width: parent.width - 24
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.fileIsDir ? entry.fileName + "/" : entry.fileName
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        color: entry.fileIsDir ? dialog.root.textPrimary : dialog.root.textSecondary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 13
                        font.weight: entry.fileIsDir ? Font.DemiBold : Font.Normal
                    }
                    AccessibleMouseArea {
                        id: entryArea
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        accessibleName: entry.fileName
                        onActivated: {
                            if (entry.fileIsDir)
                                dialog.openFolder(entry.fileUrl)
                            else
                                nameField.text = entry.fileName
                        }
                    }
                }
            }
        }

        StyledField {
            id: nameField
            objectName: "saveDialogNameField"
            root: dialog.root
            width: parent.width
            placeholderText: dialog.root.tr("Имя файла", "File name")
            Accessible.name: dialog.root.tr("Имя файла", "File name")
            Keys.onReturnPressed: dialog.save()
        }

        Text {
            id: notice
            objectName: "saveDialogNotice"
            width: parent.width
            // Hidden, it takes no place in the column. Its height is its text's own: a
            // height bound to the implicit one of wrapped text lays it out again and again.
            visible: dialog.replaces
            text: dialog.root.tr("Файл с таким именем уже есть в этой папке и будет заменён.",
                                 "A file with this name is already in this folder and will be replaced.")
            wrapMode: Text.WordWrap
            color: dialog.root.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }

        Row {
            id: buttons
            anchors.right: parent.right
            spacing: 8

            Button {
                id: cancelButton
                objectName: "saveDialogCancelButton"
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: dialog.root.tr("Отмена", "Cancel")
                font.family: "Segoe UI Variable"
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: dialog.root.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: dialog.close()
            }
            PrimaryButton {
                objectName: "saveDialogSaveButton"
                root: dialog.root
                width: 132
                enabled: dialog.canSave
                text: dialog.replaces ? dialog.root.tr("Заменить", "Replace")
                                      : dialog.root.tr("Сохранить", "Save")
                onClicked: dialog.save()
            }
        }
    }
}
