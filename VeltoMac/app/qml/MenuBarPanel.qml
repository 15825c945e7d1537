import QtQuick

// The panel under the tray icon: what the hub is doing, the warnings that need the user, the pairing block,
// link advice, health lines, and Settings and Quit. Every section follows the hub's properties by itself.
Rectangle {
    id: panel
    objectName: "menubar.panel"
    width: 300
    height: content.implicitHeight
    implicitWidth: 300
    implicitHeight: content.implicitHeight
    color: Theme.background

    function dotColour(dot) {
        switch (dot) {
        case "pairing": return Theme.blue
        case "connected": return Theme.green
        case "failed": return Theme.red
        }
        return Theme.neutralDot
    }

    Column {
        id: content
        width: panel.width
        spacing: 0

        // Header: status dot, status text with its detail and version link, and the Pair button.
        Item {
            id: header
            width: parent.width
            implicitHeight: Math.max(statusColumn.implicitHeight, pairButton.visible ? pairButton.height : 0) + 13 + 12

            Rectangle {
                objectName: "status.dot"
                x: 16
                y: 13 + 4
                width: 8
                height: 8
                radius: 4
                color: panel.dotColour(hub.dot)
            }
            Column {
                id: statusColumn
                x: 16 + 8 + 10
                y: 13
                width: header.width - x - 16 - (pairButton.visible ? pairButton.width + 8 : 0)
                spacing: 2
                PlainLabel {
                    objectName: "status.text"
                    width: parent.width
                    text: hub.statusText
                    font.weight: Font.Medium
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: text
                }
                PlainLabel {
                    objectName: "status.detail"
                    width: parent.width
                    visible: hub.statusDetail.length > 0
                    text: hub.statusDetail
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                }
                LinkButton {
                    objectName: "status.versionUpdate"
                    visible: hub.versionLinkUrl.length > 0
                    text: hub.versionLinkTitle
                    url: hub.versionLinkUrl
                }
            }
            SmallButton {
                id: pairButton
                objectName: "pairing.begin"
                visible: hub.showsPairButton
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: 13
                title: qsTr("Pair\u2026")
                onClicked: hub.beginPairing()
            }
        }

        WarningCard {
            objectName: "accessibility.warning"
            visible: hub.accessibilityWarning
            fullWidth: false
            title: hub.accessibilityTitle
            detail: hub.accessibilityDetail
            LinkButton {
                objectName: "accessibility.askAgain"
                visible: hub.accessibilityAsks
                text: qsTr("Ask Again")
                onClicked: hub.requestInputAccess()
            }
        }
        WarningCard {
            objectName: "localNetwork.warning"
            visible: hub.localNetworkWarning
            title: hub.localNetwork.title
            detail: hub.localNetwork.detail
            LinkButton {
                objectName: "localNetwork.start"
                visible: hub.localNetwork.actionTitle.length > 0
                text: hub.localNetwork.actionTitle
                onClicked: hub.localNetwork.act()
            }
        }
        WarningCard {
            objectName: "cableFallback.warning"
            visible: hub.cableWarning
            icon: "network-wired-disconnected-symbolic"
            title: qsTr("Cable isn\u2019t connected")
            detail: qsTr("Cable only is selected, so paired iPhones will not try Wi\u2011Fi.")
            LinkButton {
                objectName: "cableFallback.automatic"
                text: qsTr("Use Automatic")
                onClicked: hub.useAutomatic()
            }
        }
        WarningCard {
            objectName: "bluetooth.warning"
            visible: hub.bluetoothWarning.length > 0
            icon: "bluetooth-disabled-symbolic"
            title: qsTr("Bluetooth isn\u2019t available")
            detail: hub.bluetoothWarning
            LinkButton {
                objectName: "bluetooth.automatic"
                text: qsTr("Use Automatic")
                onClicked: hub.useAutomatic()
            }
        }
        WarningCard {
            objectName: "settings.reset"
            visible: hub.settingsReset.length > 0
            title: qsTr("Settings were reset")
            detail: hub.settingsReset
            LinkButton {
                objectName: "settings.reset.dismiss"
                text: qsTr("Dismiss")
                onClicked: hub.dismissSettingsReset()
            }
        }
        WarningCard {
            objectName: "wire.compatibility"
            visible: hub.compatibilitySentence.length > 0
            icon: "software-update-available-symbolic"
            title: qsTr("The iPhone app is older")
            detail: hub.compatibilitySentence
            LinkButton {
                text: hub.phoneUpdateTitle
                url: hub.phoneUpdateUrl
            }
        }

        WarningCard {
            id: keyringCard
            objectName: "keyring.warning"
            // Asking before the keyring that keeps the phones is given up for the open one.
            property bool askingInstead: false
            visible: hub.keyringWarning
            icon: "dialog-password-symbolic"
            title: hub.keyringTitle
            detail: askingInstead && hub.keyringInstead.length > 0 ? hub.keyringInsteadQuestion : hub.keyringDetail
            LinkButton {
                objectName: "keyring.unlock"
                visible: hub.keyringOffersUnlock && !keyringCard.askingInstead
                text: qsTr("Unlock\u2026")
                onClicked: hub.unlockKeyring()
            }
            LinkButton {
                objectName: "keyring.instead"
                visible: hub.keyringInstead.length > 0 && !keyringCard.askingInstead
                text: hub.keyringInstead
                onClicked: keyringCard.askingInstead = true
            }
            LinkButton {
                objectName: "keyring.insteadConfirm"
                visible: hub.keyringInstead.length > 0 && keyringCard.askingInstead
                text: qsTr("Stop Waiting")
                onClicked: {
                    keyringCard.askingInstead = false
                    hub.pairInsteadOfAway()
                }
            }
            LinkButton {
                objectName: "keyring.insteadCancel"
                visible: hub.keyringInstead.length > 0 && keyringCard.askingInstead
                text: qsTr("Cancel")
                onClicked: keyringCard.askingInstead = false
            }
        }

        // The pairing card when it has no code to show: the keyring asked first, or what became of a pairing.
        WarningCard {
            objectName: "pairing.notice"
            visible: hub.hasPairingNotice
            icon: hub.pairingNoticeIcon
            title: hub.pairingNoticeTitle
            detail: hub.pairingNoticeDetail
            LinkButton {
                objectName: hub.pairingNoticeWaits ? "pairing.noticeCancel" : "pairing.noticeDone"
                text: hub.pairingNoticeWaits ? qsTr("Cancel") : qsTr("OK")
                onClicked: hub.pairingNoticeWaits ? hub.cancelPairing() : hub.dismissPairingNotice()
            }
        }

        Item {
            objectName: "pairing.section"
            visible: hub.isPairing
            width: parent.width
            implicitHeight: pairingView.implicitHeight + 12
            PairingView {
                id: pairingView
                x: 16
                width: parent.width - 32
                code: hub.pairingCode
                identifierPrefix: "pairing"
                onCancel: hub.cancelPairing()
            }
        }

        WarningCard {
            objectName: "link.advisory"
            visible: hub.hasAdvisory
            fullWidth: false
            icon: hub.advisoryIcon
            title: hub.advisoryTitle
            detail: hub.advisoryDetail
        }

        Item {
            width: parent.width
            implicitHeight: healthColumn.implicitHeight + (hub.healthWarnings.length > 0 ? 12 : 0)
            Column {
                id: healthColumn
                objectName: "status.health"
                x: 16
                width: parent.width - 32
                spacing: 4
                Repeater {
                    model: hub.healthWarnings
                    Row {
                        spacing: 6
                        width: healthColumn.width
                        Image {
                            source: "image://symbol/dialog-warning-symbolic/" + Theme.orange.toString().slice(1)
                            sourceSize: Qt.size(12, 12)
                            cache: false
                            width: 12
                            height: 12
                            y: 1
                        }
                        PlainLabel {
                            width: parent.width - 18
                            text: modelData
                            font.pixelSize: Theme.captionSize
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.divider
        }

        Item {
            width: parent.width
            implicitHeight: footerRow.height + 18
            Row {
                id: footerRow
                x: 10
                y: 9
                width: parent.width - 20
                SmallButton {
                    id: settingsButton
                    objectName: "app.settings"
                    borderless: true
                    title: qsTr("Settings\u2026")
                    onClicked: hub.requestSettings()
                }
                Item {
                    width: footerRow.width - settingsButton.width - quitButton.width
                    height: 1
                }
                SmallButton {
                    id: quitButton
                    objectName: "app.quit"
                    borderless: true
                    title: qsTr("Quit Velto")
                    onClicked: hub.requestQuit()
                }
            }
        }
    }
}
