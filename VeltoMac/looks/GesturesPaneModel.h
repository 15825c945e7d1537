#pragma once

// What the Gestures pane shows and does: the strip-tile switch and the nine tuning rows, each with its
// slider range and step, the current value and the shipped value in the row's format, and its help text.
// Values are read from and written to the pane settings (the hub's values); the pane keeps nothing.

#include "VeltoMac/looks/PaneSettings.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <span>

namespace velto {

class GesturesPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::PaneSettings* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(bool stripTileEnabled READ stripTileEnabled WRITE setStripTileEnabled NOTIFY stripTileChanged)
    // One map per row: label, from, to, step, shippedText, help.
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
    Q_PROPERTY(QVariantList values READ values NOTIFY tuningChanged)
    Q_PROPERTY(QStringList valueTexts READ valueTexts NOTIFY tuningChanged)

public:
    struct Row {
        float GestureTuningMessage::*field;
        const char* label;
        double from, to, step;
        const char* format;
        double shipped;
        const char* help;
    };
    // The nine rows in the order the pane shows them.
    static std::span<const Row> table();
    // A value as the row prints it.
    static QString text(const Row& row, double value);
    // The tuning the phone ships with.
    static GestureTuningMessage shippedTuning();

    explicit GesturesPaneModel(QObject* parent = nullptr);

    PaneSettings* settings() const { return settings_; }
    void setSettings(PaneSettings* settings);
    bool stripTileEnabled() const;
    void setStripTileEnabled(bool enabled);
    QVariantList rows() const;
    QVariantList values() const;
    QStringList valueTexts() const;

    // A slider step: the row's field narrowed to 32 bits, the other eight kept.
    Q_INVOKABLE void setValue(int row, double value);
    // "Reset to shipped values": the whole tuning in one write; the strip tile stays.
    Q_INVOKABLE void resetToShipped();

Q_SIGNALS:
    void settingsChanged();
    void stripTileChanged();
    void tuningChanged();

private:
    GestureTuningMessage tuning() const;

    QPointer<PaneSettings> settings_;
};

} // namespace velto
