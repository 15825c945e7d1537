import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings
import "qrc:/velto/settings/qml"

// The streaming studio's block of a scene key: the connection with its status and Connect button, the host,
// port and password the next connection uses, a hint, and the scene: picked from the studio's list once it
// has sent one, else typed.
Column {
    id: section
    required property var model

    spacing: 8

    readonly property bool available: model.studioAvailable
    readonly property color dotColour: {
        switch (model.studioState) {
        case "connecting": return "#ffd60a"
        case "connected": return "#30d158"
        case "failed": return SettingsTheme.orange
        }
        return Qt.rgba(1, 1, 1, 0.56 * 0.5)
    }

    // The connection.
    Row {
        width: section.width
        height: Math.max(connect.height, status.height, 20)
        spacing: 6
        OperationFieldLabel {
            id: obs
            anchors.verticalCenter: parent.verticalCenter
            text: "OBS"
        }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: section.dotColour
        }
        SettingsText {
            id: status
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - obs.width - 7 - connect.width - 3 * parent.spacing
            text: section.model.statusText
            color: SettingsTheme.secondary
            font.pixelSize: SettingsTheme.caption2
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            maximumLineCount: 2
            // A failure message takes a second line; one longer still is cut short, and hovering shows the
            // whole of it.
            HoverHandler { id: statusHover }
            DeckHelpTip {
                text: status.text
                visible: statusHover.hovered && status.truncated
                delay: 400
            }
        }
        SettingsButton {
            id: connect
            objectName: "deck.obs.connect"
            anchors.verticalCenter: parent.verticalCenter
            title: section.model.connectTitle
            enabled: section.available
            opacity: enabled ? 1 : 0.45
            onClicked: section.model.connectStudio()
        }
    }

    // Where the next connection goes. Nothing here reconnects.
    Row {
        width: section.width
        spacing: 6
        enabled: section.available
        opacity: enabled ? 1 : 0.45
        OperationTextField {
            id: host
            width: 130
            placeholderText: "Host"
            text: section.model.host
            onTextEdited: section.model.setHost(text)
        }
        OperationTextField {
            id: port
            width: 64
            placeholderText: "Port"
            inputMethodHints: Qt.ImhDigitsOnly
            text: section.model.portText
            // Checked as it is typed; only a port from 1 to 65535 is ever taken.
            invalid: section.model.portProblem(text).length > 0
            // Return or leaving the field commits; a text that is no port puts the port back as it was.
            onEditingFinished: {
                if (!section.model.commitPort(text)) text = Qt.binding(() => section.model.portText)
            }
            Accessible.description: invalid ? section.model.portProblem(text) : ""
        }
        OperationTextField {
            id: password
            width: parent.width - host.width - port.width - 2 * parent.spacing
            echoMode: TextInput.Password
            passwordCharacter: "•"
            // The stored password is never put into the field: it only says that there is one, once it is
            // seen stored.
            placeholderText: section.model.passwordStored ? "Password stored" : "Password"
            rightPadding: forget.visible ? forget.width + 10 : 7
            Accessible.name: "Password"
            // Stored once the user has finished typing it: Return, or the field losing focus (another field,
            // the window closing), never a write per key. The field is emptied then: the text stays Qt's for
            // no longer than that.
            property bool edited: false
            function commit() {
                if (!edited) return
                edited = false
                section.model.commitPassword(text)
                text = ""
            }
            onTextEdited: edited = true
            onEditingFinished: commit()
            Component.onDestruction: commit()

            // With the field empty and a password stored, the one way to remove it.
            OperationCircleMark {
                id: forget
                visible: section.model.passwordStored && password.text.length === 0
                anchors.right: parent.right
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                kind: "cross"
                side: 13
                colour: forgetMouse.containsMouse ? SettingsTheme.primary : SettingsTheme.tertiary
                Accessible.role: Accessible.Button
                Accessible.name: "Forget the stored password"
                Accessible.onPressAction: section.model.forgetPassword()
                DeckHelpTip {
                    text: forget.Accessible.name
                    visible: forgetMouse.containsMouse
                    delay: 400
                }
                MouseArea {
                    id: forgetMouse
                    anchors.fill: parent
                    anchors.margins: -4
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: section.model.forgetPassword()
                }
            }
        }
    }

    SettingsText {
        visible: port.invalid
        width: section.width
        text: "Use a port from 1 to 65535."
        color: SettingsTheme.red
        font.pixelSize: SettingsTheme.caption2
    }

    // Why the password typed was not stored, or why it cannot be told whether one is; where a lock is why,
    // the keyring's Unlock beside it.
    Row {
        visible: passwordProblem.text.length > 0
        width: section.width
        spacing: 6
        SettingsText {
            id: passwordProblem
            anchors.verticalCenter: parent.verticalCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            width: parent.width - (unlockPassword.visible ? unlockPassword.width + parent.spacing : 0)
            text: section.model.passwordProblem
            color: SettingsTheme.orange
            font.pixelSize: SettingsTheme.caption2
            wrapMode: Text.WordWrap
        }
        SettingsButton {
            id: unlockPassword
            objectName: "deck.obs.unlock"
            anchors.verticalCenter: parent.verticalCenter
            visible: section.model.passwordLocked
            title: "Unlock…"
            enabled: !section.model.passwordUnlocking
            opacity: enabled ? 1 : 0.45
            onClicked: section.model.unlockPassword()
        }
    }

    Caption {
        width: section.width
        text: "OBS ▸ Tools ▸ WebSocket Server Settings. Leave the password empty if OBS has none set."
        color: SettingsTheme.tertiary
        font.pixelSize: SettingsTheme.caption2
    }

    // The scene.
    Column {
        width: section.width
        spacing: 4
        OperationFieldLabel { text: "Scene" }

        OperationTextField {
            visible: section.model.scenes.length === 0
            objectName: section.model.scenes.length === 0 ? "deck.operation.value" : ""
            width: section.width
            placeholderText: "Scene name"
            Accessible.name: "Scene"
            text: section.model.value
            onTextEdited: section.model.setValue(text)
        }
        Caption {
            visible: section.model.scenes.length === 0
            width: section.width
            text: section.model.studioState === "connected"
                  ? "OBS reports no scenes."
                  : "Connect to pick from OBS's own list, or type the name exactly."
            color: SettingsTheme.tertiary
            font.pixelSize: SettingsTheme.caption2
        }

        MenuPicker {
            visible: section.model.scenes.length > 0
            objectName: section.model.scenes.length > 0 ? "deck.operation.value" : ""
            width: section.width
            model: section.model.sceneRows.map(row => row.label)
            currentIndex: section.model.sceneIndex
            Accessible.name: "Scene"
            onActivated: index => {
                section.model.chooseScene(index)
                // The choice may drop the extra first row: follow the model, not the row chosen.
                currentIndex = Qt.binding(() => section.model.sceneIndex)
            }
        }
    }
}
