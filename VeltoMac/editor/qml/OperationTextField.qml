import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings

// A rounded-border text field of the editor's dark style. `invalid` rings it in red while its text cannot be
// taken; `plain` drops the field's own frame for fields that sit in a drawn well (the search field).
Controls.TextField {
    id: field
    property bool invalid: false
    property bool plain: false

    implicitHeight: 24
    leftPadding: plain ? 0 : 7
    rightPadding: plain ? 0 : 7
    topPadding: 0
    bottomPadding: 0
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: SettingsTheme.body
    color: SettingsTheme.primary
    placeholderTextColor: SettingsTheme.tertiary
    selectionColor: SettingsTheme.settingsAccentDeep
    selectedTextColor: "white"
    selectByMouse: true
    Accessible.name: placeholderText

    background: Rectangle {
        visible: !field.plain
        radius: 6
        color: Qt.rgba(0, 0, 0, 0.28)
        border.width: field.activeFocus || field.invalid ? 1.5 : 1
        border.color: field.invalid ? SettingsTheme.red
                    : field.activeFocus ? SettingsTheme.accent : Qt.rgba(1, 1, 1, 0.14)
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 8
            color: "transparent"
            border.width: 3
            border.color: field.invalid ? SettingsTheme.red : SettingsTheme.accent
            opacity: field.activeFocus ? 0.28 : 0
        }
    }
}
