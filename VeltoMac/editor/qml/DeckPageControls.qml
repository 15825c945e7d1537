import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// Previous and next page with the page counter, then adding a page and removing the last one. Removing is
// offered from two pages on and only while the last page is empty, so no key is ever dropped with its page.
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
    DeckSymbolButton {
        anchors.verticalCenter: parent.verticalCenter
        visible: controls.paneState.showsAddPage
        symbol: "plus"
        label: "Add page"
        help: "Add a page. The phone swipes between them."
        onClicked: controls.paneState.addPage()
    }
    DeckSymbolButton {
        anchors.verticalCenter: parent.verticalCenter
        visible: controls.paneState.showsRemovePage
        symbol: "minus"
        label: "Remove last page"
        help: controls.paneState.removePageHelp
        available: !controls.paneState.lastPageHoldsEntry
        onClicked: controls.paneState.removeLastPage()
    }
}
