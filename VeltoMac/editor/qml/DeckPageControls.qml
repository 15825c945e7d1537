import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// Previous and next page with the page counter, then adding a page and removing the last one. Removing is
// offered from two pages on and only while the last page is empty, so no key is ever dropped with its page.
// Add and remove each keep their place while the other comes and goes: a second click where add was never
// lands on remove.
Row {
    id: controls
    property QtObject paneState

    spacing: 4

    DeckSymbolButton {
        anchors.verticalCenter: parent.verticalCenter
        symbol: "chevron.left"
        label: "Previous page"
        available: controls.paneState.canShowPreviousPage
        onClicked: controls.paneState.showPreviousPage()
    }
    Settings.SettingsText {
        anchors.verticalCenter: parent.verticalCenter
        text: controls.paneState.pageCounter
        color: SettingsTheme.secondary
        font.pixelSize: SettingsTheme.caption
        wrapMode: Text.NoWrap
    }
    DeckSymbolButton {
        anchors.verticalCenter: parent.verticalCenter
        symbol: "chevron.right"
        label: "Next page"
        available: controls.paneState.canShowNextPage
        onClicked: controls.paneState.showNextPage()
    }
    Item {
        anchors.verticalCenter: parent.verticalCenter
        width: add.width
        height: add.height
        DeckSymbolButton {
            id: add
            visible: controls.paneState.showsAddPage
            symbol: "plus"
            label: "Add page"
            help: "Add a page. The phone swipes between them."
            onClicked: controls.paneState.addPage()
        }
    }
    Item {
        anchors.verticalCenter: parent.verticalCenter
        width: remove.width
        height: remove.height
        DeckSymbolButton {
            id: remove
            visible: controls.paneState.showsRemovePage
            symbol: "minus"
            label: "Remove last page"
            help: controls.paneState.removePageHelp
            available: !controls.paneState.lastPageHoldsEntry
            onClicked: controls.paneState.removeLastPage()
        }
    }
}
