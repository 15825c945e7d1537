import QtQuick
import Velto.Settings

// The Connection tab: which link the phone may use, dropout cover and its horizon, the halved pace, the
// live link's summary while a phone is connected, and the paired phones with the pairing window. It keeps
// nothing itself: each control reads the hub and writes straight back.
Item {
    id: pane
    implicitHeight: column.implicitHeight + 32

    ConnectionPaneModel {
        id: connection
        hub: settingsHub
    }

    Column {
        id: column
        x: 16
        y: 16
        width: pane.width - 32
        spacing: 16

        Column {
            width: parent.width
            spacing: 6
            SectionHeading { text: qsTr("PATH") }
            MenuPicker {
                objectName: "connection.pathPicker"
                width: parent.width
                model: connection.preferenceTitles
                available: connection.preferenceAvailable
                currentIndex: connection.linkPreference
                // The box moves its own index on a choice; the hub's preference holds, and one this
                // desktop cannot take is not chosen.
                onActivated: (index) => {
                    connection.linkPreference = index
                    currentIndex = Qt.binding(() => connection.linkPreference)
                }
                Accessible.name: qsTr("Path")
            }
        }

        Column {
            width: parent.width
            spacing: 6
            SectionHeading { text: qsTr("DROPOUTS") }
            SettingToggle {
                objectName: "connection.dropoutCover"
                title: qsTr("Smooth over wireless dropouts")
                checked: connection.dropoutCoverEnabled
                onToggled: connection.dropoutCoverEnabled = !connection.dropoutCoverEnabled
            }
            Caption {
                text: qsTr("When the radio blinks mid-gesture, the cursor keeps moving the way the finger was going, then settles on the truth. Wireless only; a cable never predicts.")
            }
            Row {
                visible: connection.dropoutCoverEnabled
                width: parent.width
                spacing: 8
                SettingsText {
                    id: coverLabel
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Cover up to")
                    font.pixelSize: SettingsTheme.caption
                    wrapMode: Text.NoWrap
                }
                SettingsSlider {
                    objectName: "connection.dropoutHorizon"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - coverLabel.width - 46 - 2 * parent.spacing
                    from: 50
                    to: 250
                    stepSize: 10
                    value: connection.horizonMilliseconds
                    onMoved: (value) => connection.horizonMilliseconds = value
                }
                SettingsText {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 46
                    horizontalAlignment: Text.AlignRight
                    wrapMode: Text.NoWrap
                    text: connection.horizonText
                    color: SettingsTheme.secondary
                    font.pixelSize: SettingsTheme.caption
                }
            }
        }

        Column {
            width: parent.width
            spacing: 6
            SectionHeading { text: qsTr("PACE") }
            SettingToggle {
                objectName: "connection.displayPace"
                title: qsTr("Run the phone at 60Hz")
                checked: connection.displayPaceHalved
                onToggled: connection.displayPaceHalved = !connection.displayPaceHalved
            }
            Caption {
                text: qsTr("The phone slows its screen and radio to 60Hz and this computer fills the motion back in to 120. Kinder to both batteries and to busy Wi-Fi; a shade less silk than full rate. Takes effect immediately.")
            }
        }

        // The live link, while a phone is connected.
        Item {
            visible: connection.connected
            width: parent.width
            height: visible ? summary.implicitHeight + 20 : 0

            Rectangle {
                anchors.fill: parent
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.12 * 0.3)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.05)
            }

            Column {
                id: summary
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 6

                Caption {
                    objectName: "connection.title"
                    text: qsTr("Connection")
                }

                Row {
                    objectName: "connection.medium"
                    visible: connection.hasLinkPath
                    spacing: 6
                    Accessible.role: Accessible.StaticText
                    Accessible.name: connection.routeText
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        sourceSize: Qt.size(28, 28)
                        cache: false
                        source: "image://symbol/" + connection.routeIcon + "/" + SettingsTheme.primary.toString().slice(1)
                    }
                    SettingsText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: connection.routeText
                        font.pixelSize: SettingsTheme.callout
                        wrapMode: Text.NoWrap
                    }
                }

                Row {
                    objectName: "connection.pathMismatch"
                    visible: connection.hasLinkPath && connection.mismatchText.length > 0
                    width: parent.width
                    spacing: 6
                    Accessible.role: Accessible.StaticText
                    Accessible.name: connection.mismatchText
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "exclamationmark.triangle"
                        colour: SettingsTheme.orange
                        side: 12
                    }
                    SettingsText {
                        width: parent.width - 18
                        text: connection.mismatchText
                        color: SettingsTheme.orange
                        font.pixelSize: SettingsTheme.caption
                    }
                }

                LegRow {
                    visible: connection.hasLinkPath
                    label: qsTr("iPhone")
                    value: connection.phoneLegText
                    identifier: "connection.phoneLeg"
                }
                LegRow {
                    visible: connection.hasLinkPath
                    label: connection.computerName
                    value: connection.macLegText
                    identifier: "connection.macLeg"
                }
                LegRow {
                    visible: connection.hasLinkPath && connection.peerAddress.length > 0
                    label: qsTr("Peer")
                    value: connection.peerAddress
                }
                LegRow {
                    visible: connection.hasLinkPath && connection.metered
                    label: qsTr("Metered")
                    value: qsTr("yes")
                }
                LegRow {
                    visible: connection.latencyText.length > 0
                    label: qsTr("Input delay")
                    value: connection.latencyText
                    identifier: "health.latency"
                }
                LegRow {
                    visible: connection.latencyText.length > 0
                    label: qsTr("Frames")
                    value: connection.framesText
                }
            }
        }

        Column {
            width: parent.width
            spacing: 6

            Item {
                width: parent.width
                height: Math.max(devicesTitle.implicitHeight, pairButton.visible ? pairButton.height : 0)
                Caption {
                    id: devicesTitle
                    objectName: "devices.title"
                    width: implicitWidth
                    anchors.verticalCenter: parent.verticalCenter
                    text: connection.pairedTitle
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                SettingsButton {
                    id: pairButton
                    objectName: "devices.pair"
                    visible: !connection.pairing
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    title: qsTr("Pair\u2026")
                    onClicked: connection.pair()
                }
            }

            Caption {
                objectName: "devices.empty"
                visible: connection.pairedDevices.length === 0 && connection.keysProblem === ""
                text: qsTr("None yet. Nothing can connect until you pair a device.")
            }
            Repeater {
                model: connection.pairedDevices
                Item {
                    id: device
                    required property var modelData
                    required property int index
                    width: parent.width
                    height: 24
                    SymbolIcon {
                        id: phoneIcon
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "iphone"
                        side: 14
                    }
                    Row {
                        anchors.left: phoneIcon.right
                        anchors.leftMargin: 8
                        anchors.right: forgetButton.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        SettingsText {
                            objectName: "devices.name"
                            // Read by a screen reader, so that each row's Forget is known by its phone.
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: Math.min(implicitWidth, parent.width - (detail.visible ? detail.width + 8 : 0))
                            text: device.modelData.name
                            font.pixelSize: SettingsTheme.callout
                            wrapMode: Text.NoWrap
                            elide: Text.ElideMiddle
                        }
                        // Rows of one name are told apart by when each phone was paired.
                        Caption {
                            id: detail
                            objectName: "devices.detail"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: device.modelData.detail !== ""
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: implicitWidth
                            text: device.modelData.detail
                            wrapMode: Text.NoWrap
                        }
                    }
                    SettingsButton {
                        id: forgetButton
                        objectName: "devices.forget"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        kind: "link"
                        title: qsTr("Forget")
                        // Heard with the phone it forgets (and, for rows of one name, when it was paired).
                        Accessible.name: qsTr("Forget %1").arg(device.modelData.detail !== ""
                                                               ? device.modelData.name + ", " + device.modelData.detail
                                                               : device.modelData.name)
                        onClicked: connection.forget(device.index)
                    }
                }
            }

            Caption {
                objectName: "devices.keysProblem"
                visible: connection.keysProblem !== ""
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: connection.keysProblem.charAt(0).toUpperCase() + connection.keysProblem.slice(1) + "."
            }
            // Below the phone rows, so that a lock moves none of them under the pointer. The keyring's own Unlock, with its dialog; while that is up, the pane waits for it (or for a
            // keyring that does not answer, which shows none).
            Row {
                visible: connection.canUnlock || connection.keyringWaiting
                spacing: 8
                SettingsButton {
                    objectName: "devices.unlock"
                    visible: connection.canUnlock
                    title: qsTr("Unlock\u2026")
                    onClicked: connection.unlock()
                }
                Caption {
                    objectName: "devices.unlockWaiting"
                    visible: connection.keyringWaiting
                    width: implicitWidth
                    text: connection.keyringAnswers ? qsTr("Waiting for the keyring\u2019s dialog\u2026")
                                                    : qsTr("Waiting for the keyring to answer\u2026")
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible
                }
            }

            // Read by a screen reader too: a forget that did not happen is said here, not in the log alone.
            Caption {
                objectName: "devices.forgetProblem"
                visible: connection.forgetProblem !== ""
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: connection.forgetProblem
                color: SettingsTheme.orange
            }
            Caption {
                objectName: "devices.pairingNotice"
                visible: connection.pairingNotice !== ""
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: connection.pairingNotice
            }

            // The pairing block while a window is open, 6 pixels below the list.
            Loader {
                id: pairing
                active: connection.pairing
                visible: active
                width: parent.width
                height: item ? item.implicitHeight + 6 : 0
                source: settingsHub.pairingView
                onLoaded: {
                    item.y = 6
                    item.width = Qt.binding(() => pairing.width)
                    item.code = Qt.binding(() => connection.pairingCode)
                    item.identifierPrefix = "devices.pairing"
                    item.cancel.connect(connection.cancelPairing)
                }
            }
        }
    }
}
