import QtQuick

// An orange-tinted card with an icon, a bold title, a detail and an optional action below them. `fullWidth`
// stretches it across the panel; otherwise it keeps the width of its content. A screen reader reads it as a
// group named by its title, holding its title and detail as text and then its actions, so a button there is
// heard with what it is for.
Item {
    id: card
    property string icon: "dialog-warning-symbolic"
    property string title
    property string detail
    property bool fullWidth: true
    default property alias actions: actionRow.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: box.height + 12

    Accessible.role: Accessible.Grouping
    Accessible.name: card.title
    Accessible.description: card.detail
    // A hidden card leaves the tree with all it holds (Qt keeps hidden items there, and some readers read them).
    Accessible.ignored: !visible

    Rectangle {
        id: box
        x: 16
        width: card.fullWidth ? card.width - 32 : Math.min(card.width - 32, row.implicitWidth + 20)
        height: row.implicitHeight + 20
        radius: 8
        color: Theme.warningFill

        Row {
            id: row
            x: 10
            y: 10
            spacing: 8
            width: box.width - 20
            Image {
                source: "image://symbol/" + card.icon + "/" + Theme.orange.toString().slice(1)
                sourceSize: Qt.size(16, 16)
                cache: false
                width: 16
                height: 16
            }
            Column {
                id: texts
                spacing: 4
                width: card.fullWidth ? row.width - 24
                     : Math.min(card.width - 32 - 44, Math.max(titleLabel.implicitWidth, detailLabel.implicitWidth, actionRow.implicitWidth))
                PlainLabel {
                    id: titleLabel
                    width: parent.width
                    text: card.title
                    font.bold: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible
                }
                PlainLabel {
                    id: detailLabel
                    width: parent.width
                    text: card.detail
                    visible: text.length > 0
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible
                }
                Flow {
                    id: actionRow
                    // A card across the panel wraps its links, and a link longer than the card wraps too.
                    readonly property real widest: card.fullWidth ? texts.width : Number.POSITIVE_INFINITY
                    width: card.fullWidth ? texts.width : implicitWidth
                    spacing: 8
                    visible: children.length > 0
                }
            }
        }
    }
}
