import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Window
import Velto.Settings

// The settings window's content: the glass tab bar over one glass card that holds the selected tab's pane,
// centred on the frosted backdrop. Each pane is loaded by name when its tab is selected and destroyed when
// another is, so its own view state goes with it; what must last lives in the hub.
Item {
    id: root
    // The selected tab's name; set when the window is built, then only by the tab bar.
    property string tab: "general"

    // The pane of each tab: a QML file (a name beside this one, or a full URL); an empty name shows the
    // tab's heading alone. A pane fills the width it is given and tells its height as implicitHeight; it
    // reaches the hub through the context property "settingsHub" (the looks' panes through their LooksHub,
    // which the application installs on the same engine).
    readonly property var paneFiles: ({
        "general": "GeneralPane.qml",
        "connection": "ConnectionPane.qml",
        "deck": "qrc:/velto/editor/DeckPane.qml",
        "appearance": "qrc:/velto/looks/AppearancePane.qml",
        "gestures": "qrc:/velto/looks/GesturesPane.qml"
    })
    readonly property var tabItems: settingsHub.tabs
    readonly property var selectedItem: itemFor(tab)
    // The width the pane is given; the card follows it within the switch's animation.
    readonly property int contentWidth: selectedItem.width
    readonly property alias pane: loader.item
    readonly property alias card: card
    readonly property alias tabBar: tabBar

    width: 1040
    height: 700

    // The height the window wants for the selected pane (the card's final height, not the animated one);
    // the window follows it as far as the screen allows, and past that the content scrolls.
    readonly property real paneHeight: loader.item ? Math.ceil(loader.item.implicitHeight) : 0
    readonly property real wantedHeight: 14 + tabBar.height + stack.spacing + paneHeight + 14

    SettingsBackdrop {
        id: backdrop
        anchors.fill: parent
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, stack.height + 28)
        interactive: contentHeight > height + 0.5
        boundsBehavior: Flickable.StopAtBounds
        // Shown only while the pane is taller than the window.
        Controls.ScrollBar.vertical: Controls.ScrollBar {
            policy: scroller.interactive ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff
            width: 12
            rightPadding: 4
            contentItem: Rectangle {
                implicitWidth: 6
                radius: 3
                color: Qt.rgba(1, 1, 1, 0.3)
            }
        }

        Column {
            id: stack
            x: Math.round((scroller.width - width) / 2)
            // At the top: the tab bar stays where it is while the card changes size beneath it.
            y: 14
            spacing: 12

            GlassTabBar {
                id: tabBar
                anchors.horizontalCenter: parent.horizontalCenter
                items: root.tabItems
                selection: root.tab
                identifierPrefix: "settings.tab"
                blurSource: backdrop.blurred
                onActivated: (name) => root.tab = name
            }

            GlassCard {
                id: card
                anchors.horizontalCenter: parent.horizontalCenter
                blurSource: backdrop.blurred
                width: root.contentWidth
                height: root.paneHeight
                Behavior on width {
                    NumberAnimation { duration: SettingsTheme.switchDuration; easing.type: Easing.InOutQuad }
                }
                Behavior on height {
                    NumberAnimation { duration: SettingsTheme.switchDuration; easing.type: Easing.InOutQuad }
                }

                Loader {
                    id: loader
                    width: root.contentWidth
                    x: Math.round((card.width - width) / 2)
                    onLoaded: appear.restart()
                    NumberAnimation {
                        id: appear
                        target: loader.item
                        property: "opacity"
                        from: 0
                        to: 1
                        duration: SettingsTheme.switchDuration
                        easing.type: Easing.InOutQuad
                    }
                }
            }
        }
    }

    function itemFor(name) {
        for (let i = 0; i < tabItems.length; ++i)
            if (tabItems[i].tab === name)
                return tabItems[i]
        return tabItems[0]
    }
    // The old pane goes and the new one comes in the same turn.
    function loadPane() {
        const file = paneFiles[tab]
        if (file)
            loader.setSource(Qt.resolvedUrl(file), {})
        else
            loader.setSource(Qt.resolvedUrl("PaneHeading.qml"), {"title": itemFor(tab).title})
    }
    onTabChanged: loadPane()
    Component.onCompleted: loadPane()
}
