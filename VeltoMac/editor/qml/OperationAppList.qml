import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml"

// The apps an "Open apps" key opens, in order, each with its remove button; then a search field and the
// installed apps, where a click chooses or unchooses one.
Column {
    id: section
    required property var model
    property QtObject icons

    spacing: 6

    Row {
        width: section.width
        OperationFieldLabel {
            id: heading
            text: "Opens, in order"
        }
        Item {
            width: parent.width - heading.width - count.width
            height: 1
        }
        SettingsText {
            id: count
            anchors.baseline: heading.baseline
            text: section.model.chosenApps.length + " chosen"
            color: SettingsTheme.secondary
            font.pixelSize: SettingsTheme.caption2
        }
    }

    Caption {
        visible: section.model.chosenApps.length === 0
        width: section.width
        text: "Pick the apps this key should open together."
    }

    Column {
        visible: section.model.chosenApps.length > 0
        width: section.width
        spacing: 2
        Repeater {
            model: section.model.chosenApps
            delegate: Rectangle {
                id: chosen
                required property var modelData
                required property int index
                width: section.width
                height: 24
                radius: 5
                color: Qt.rgba(1, 1, 1, 0.12 * 0.25)

                Row {
                    x: 6
                    width: parent.width - 12
                    height: parent.height
                    spacing: 6
                    SettingsText {
                        width: 14
                        anchors.verticalCenter: parent.verticalCenter
                        text: chosen.index + 1
                        color: SettingsTheme.secondary
                        font.pixelSize: SettingsTheme.caption2
                        horizontalAlignment: Text.AlignRight
                    }
                    DeckPaneImage {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        image: section.icons.app(chosen.modelData.path, 32)
                    }
                    SettingsText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 14 - 16 - 16 - 3 * parent.spacing
                        text: chosen.modelData.name
                        font.pixelSize: SettingsTheme.callout
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                    }
                    OperationCircleMark {
                        id: minus
                        anchors.verticalCenter: parent.verticalCenter
                        kind: "minus"
                        colour: removeMouse.containsMouse ? SettingsTheme.primary : SettingsTheme.secondary
                        side: 14
                        Accessible.role: Accessible.Button
                        Accessible.name: "Remove " + chosen.modelData.path + " from this key"
                        Accessible.onPressAction: section.model.removeApp(chosen.modelData.path)
                        MouseArea {
                            id: removeMouse
                            anchors.fill: parent
                            anchors.margins: -4
                            hoverEnabled: true
                            onClicked: section.model.removeApp(chosen.modelData.path)
                        }
                    }
                }
            }
        }
    }

    // The search field.
    Rectangle {
        width: section.width
        height: 28
        radius: 6
        color: Qt.rgba(1, 1, 1, 0.12 * 0.3)
        border.width: search.activeFocus ? 1 : 0
        border.color: SettingsTheme.accent
        Row {
            x: 6
            width: parent.width - 12
            height: parent.height
            spacing: 6
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "magnifyingglass"
                side: 13
            }
            OperationTextField {
                id: search
                objectName: "deck.operation.search"
                plain: true
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 19
                placeholderText: "Search apps"
                text: section.model.search
                onTextEdited: section.model.search = text
            }
        }
    }

    // The installed apps, built as they scroll into view.
    Rectangle {
        width: section.width
        height: 140
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.12 * 0.2)
        clip: true

        ListView {
            id: library
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: 2
            model: section.model.libraryApps
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            Controls.ScrollBar.vertical: Controls.ScrollBar {
                policy: library.contentHeight > library.height ? Controls.ScrollBar.AlwaysOn
                                                               : Controls.ScrollBar.AlwaysOff
                minimumSize: 0.12
                contentItem: Rectangle {
                    implicitWidth: 5
                    radius: 2.5
                    color: Qt.rgba(1, 1, 1, 0.3)
                }
            }
            delegate: Item {
                id: app
                required property var modelData
                objectName: "deck.operation.app." + modelData.bundleID
                width: library.width
                height: 26
                Accessible.role: Accessible.CheckBox
                Accessible.name: modelData.name
                Accessible.checked: modelData.chosen
                Accessible.onPressAction: section.model.toggleApp(modelData.bundleID)

                Rectangle {
                    anchors.fill: parent
                    anchors.leftMargin: 3
                    anchors.rightMargin: 3
                    radius: 5
                    color: rowMouse.pressed ? Qt.rgba(1, 1, 1, 0.10)
                         : rowMouse.containsMouse ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                }
                Row {
                    x: 8
                    width: parent.width - 16
                    height: parent.height
                    spacing: 8
                    DeckPaneImage {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        image: section.icons.app(app.modelData.path, 36)
                    }
                    SettingsText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 18 - 16 - 2 * parent.spacing
                        text: app.modelData.name
                        font.pixelSize: SettingsTheme.callout
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                    }
                    OperationCircleMark {
                        anchors.verticalCenter: parent.verticalCenter
                        kind: app.modelData.chosen ? "check" : "plus"
                        colour: app.modelData.chosen ? SettingsTheme.accent : SettingsTheme.secondary
                        side: 15
                    }
                }
                MouseArea {
                    id: rowMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: section.model.toggleApp(app.modelData.bundleID)
                }
            }
        }
        SettingsText {
            anchors.centerIn: parent
            visible: library.count === 0
            text: section.model.search.trim().length > 0 ? "No apps match." : "No apps found."
            color: SettingsTheme.tertiary
            font.pixelSize: SettingsTheme.caption
        }
    }
}
