import QtQuick
import Velto.Settings

// The General tab: starting at login, the update check and the version, and the activity group that holds
// the diagnostics pane; above them, when it happened, that the settings were reset. The group's open state
// and the login message live only as long as the pane.
Item {
    id: pane
    property bool activityOpen: false

    implicitHeight: column.implicitHeight + 32

    GeneralPaneModel {
        id: general
        hub: settingsHub
    }

    Column {
        id: column
        x: 16
        y: 16
        width: pane.width - 32
        spacing: 8

        // The settings file could not be read at start: every setting is back at its default.
        Caption {
            objectName: "general.settingsReset"
            visible: general.settingsReset.length > 0
            text: general.settingsReset
            color: SettingsTheme.orange
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Divider { visible: general.settingsReset.length > 0 }

        SectionHeading { text: qsTr("GENERAL") }
        SettingToggle {
            title: qsTr("Launch Velto at login")
            checked: general.launchAtLogin
            onToggled: general.launchAtLogin = !general.launchAtLogin
        }
        Caption { text: qsTr("Starts hidden in the system tray, ready before the phone dials.") }
        Caption {
            visible: general.loginAdvice.length > 0
            text: general.loginAdvice
            color: SettingsTheme.orange
        }

        Divider {}

        SectionHeading { text: qsTr("UPDATES") }
        SettingToggle {
            objectName: "updates.automatic"
            title: qsTr("Automatically check for updates")
            checked: general.automaticallyChecksForUpdates
            onToggled: general.automaticallyChecksForUpdates = !general.automaticallyChecksForUpdates
        }
        Item {
            width: parent.width
            height: Math.max(checkButton.height, version.implicitHeight)
            SettingsButton {
                id: checkButton
                objectName: "updates.check"
                anchors.verticalCenter: parent.verticalCenter
                kind: "default"
                title: qsTr("Check for Updates\u2026")
                onClicked: general.checkForUpdates()
            }
            SettingsText {
                id: version
                objectName: "app.version"
                anchors.right: parent.right
                anchors.left: checkButton.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.NoWrap
                elide: Text.ElideLeft
                text: general.versionLabel
                color: SettingsTheme.secondary
                font.pixelSize: SettingsTheme.caption
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Divider {}

        // The activity group: its header opens and closes it; open, it shows the diagnostics pane reaching
        // 16 pixels past each side of the group, into the pane's margins.
        Column {
            id: activity
            objectName: "general.activity"
            width: parent.width
            spacing: 4

            Accessible.role: Accessible.Button
            Accessible.name: qsTr("ACTIVITY")
            Accessible.checkable: true
            Accessible.checked: pane.activityOpen
            Accessible.onPressAction: pane.activityOpen = !pane.activityOpen

            Item {
                width: parent.width
                height: 20
                SymbolIcon {
                    id: chevron
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "chevron.right"
                    side: 12
                    rotation: pane.activityOpen ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: SettingsTheme.switchDuration } }
                }
                SectionHeading {
                    anchors.left: chevron.right
                    anchors.leftMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("ACTIVITY")
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: pane.activityOpen = !pane.activityOpen
                }
            }

            Loader {
                x: -16
                width: activity.width + 32
                active: pane.activityOpen
                visible: active
                source: "DiagnosticsPane.qml"
            }
        }
    }
}
