import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// The deck library under the grid: four tabs (Apps, Actions, Sliders, My Dock), the search field of the
// first two, and the tab's content. A click on an app or action adds it to the page being edited (or, for
// an app, to the dock key waiting for one); an app row can be dragged onto any deck or dock key.
Column {
    id: panel
    property QtObject paneState
    property QtObject icons
    readonly property alias lists: lists
    // The Sliders and My Dock boxes also fill the search field's place, so the panel keeps its height (and
    // the window its card) whichever tab is shown.
    readonly property real fullBoxHeight: 150 + search.height + spacing

    spacing: 8

    DeckLibrary {
        id: lists
        paneState: panel.paneState
    }

    DeckTabPicker {
        objectName: "deck.libraryTab"
        width: parent.width
        titles: lists.tabTitles
        current: panel.paneState.libraryTab
        onActivated: (index) => panel.paneState.libraryTab = index
    }

    DeckSearchField {
        id: search
        width: parent.width
        visible: lists.showsSearch
        paneState: panel.paneState
        placeholder: lists.searchPlaceholder
    }

    DeckContentBox {
        width: parent.width
        height: 150
        visible: panel.paneState.libraryTab === 0
        ListView {
            objectName: "deck.library"
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: lists
            delegate: LibraryRow {
                width: ListView.view.width
                icons: panel.icons
                paneState: panel.paneState
            }
            Controls.ScrollBar.vertical: DeckScrollBar {}
        }
    }

    DeckContentBox {
        width: parent.width
        height: 150
        visible: panel.paneState.libraryTab === 1
        ListView {
            objectName: "deck.actionLibrary"
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: lists.actions
            section.property: "groupTitle"
            section.labelPositioning: ViewSection.InlineLabels | ViewSection.CurrentLabelAtStart
            section.delegate: Rectangle {
                required property string section
                width: ListView.view.width
                height: heading.implicitHeight + 8
                color: Qt.rgba(0.11, 0.12, 0.14, 0.92)
                Settings.SectionHeading {
                    id: heading
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: parent.section
                }
            }
            delegate: ActionRow {
                required property var modelData
                width: ListView.view.width
                kind: modelData.kind
                title: modelData.title
                summary: modelData.summary
                needsParameter: modelData.needsParameter
                icons: panel.icons
                paneState: panel.paneState
            }
            Controls.ScrollBar.vertical: DeckScrollBar {}
        }
    }

    DeckSliderPickers {
        width: parent.width
        height: Math.max(implicitHeight, panel.fullBoxHeight)
        visible: panel.paneState.libraryTab === 2
        paneState: panel.paneState
    }

    DeckContentBox {
        objectName: "deck.dockLibrary"
        width: parent.width
        height: Math.max(panel.fullBoxHeight, dockColumn.implicitHeight + 20)
        visible: panel.paneState.libraryTab === 3
        Column {
            id: dockColumn
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 10
            Settings.Caption {
                width: parent.width
                text: "Start this custom deck from the first 15 apps in your desktop’s favourites. You can then move, remove, and add anything here."
            }
            Settings.Caption {
                objectName: "deck.dockProblem"
                width: parent.width
                visible: text !== ""
                text: panel.paneState.dockProblem
            }
            Settings.SettingsButton {
                objectName: "deck.seedFromDock"
                title: "Follow my Dock"
                enabled: panel.paneState.dockProblem === ""
                opacity: enabled ? 1 : 0.45
                onClicked: panel.paneState.seedDeckFromDock()
            }
        }
    }
}
