#pragma once

// What the Appearance pane shows and does: the deck glass (three presets, five sliders, the press-burst
// switch, the preview's sample icons) and the trackpad look (six cards). Read from and written to the pane
// settings (the hub's values); the pane keeps nothing.

#include "VeltoMac/looks/LooksItems.h"
#include "VeltoMac/looks/PaneSettings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <span>

namespace velto {

class AppearancePaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::PaneSettings* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // The glass as the preview takes it: the six fields by name.
    Q_PROPERTY(QVariantMap appearance READ appearance NOTIFY appearanceChanged)
    // One map per slider: label, from, to, step, help.
    Q_PROPERTY(QVariantList sliders READ sliders CONSTANT)
    Q_PROPERTY(QVariantList sliderValues READ sliderValues NOTIFY appearanceChanged)
    Q_PROPERTY(QStringList sliderTexts READ sliderTexts NOTIFY appearanceChanged)
    Q_PROPERTY(bool pressBurst READ pressBurst WRITE setPressBurst NOTIFY appearanceChanged)
    Q_PROPERTY(QStringList presetTitles READ presetTitles CONSTANT)
    // The preset whose six values the appearance equals exactly; -1 for none.
    Q_PROPERTY(int currentPreset READ currentPreset NOTIFY appearanceChanged)
    // One map per look, in card order: raw, name, description.
    Q_PROPERTY(QVariantList looks READ looks CONSTANT)
    Q_PROPERTY(QString look READ look NOTIFY lookChanged)
    // The preview's app icons, found once per process.
    Q_PROPERTY(velto::IconSet* sampleIcons READ sampleIcons CONSTANT)

public:
    struct Slider {
        float DeckAppearanceMessage::*field;
        const char* label;
        double from, to, step;
        const char* format;
        const char* help;
    };
    struct Preset {
        const char* title;
        DeckAppearanceMessage appearance;
    };
    static std::span<const Slider> sliderTable();
    static std::span<const Preset> presetTable();
    static QString text(const Slider& slider, double value);
    // The index of the preset equal to `appearance` in all six fields (floats compared as floats); -1.
    static int presetMatching(const DeckAppearanceMessage& appearance);

    explicit AppearancePaneModel(QObject* parent = nullptr);

    PaneSettings* settings() const { return settings_; }
    void setSettings(PaneSettings* settings);
    QVariantMap appearance() const;
    QVariantList sliders() const;
    QVariantList sliderValues() const;
    QStringList sliderTexts() const;
    bool pressBurst() const;
    void setPressBurst(bool on);
    QStringList presetTitles() const;
    int currentPreset() const;
    QVariantList looks() const;
    QString look() const;
    IconSet* sampleIcons() const { return sampleIcons_; }

    // A slider movement: that one field, narrowed to 32 bits.
    Q_INVOKABLE void setSliderValue(int slider, double value);
    // The preset's appearance as a whole.
    Q_INVOKABLE void applyPreset(int preset);
    // A look card's click, by the look's raw value; an unknown name does nothing.
    Q_INVOKABLE void chooseLook(const QString& raw);

Q_SIGNALS:
    void settingsChanged();
    void appearanceChanged();
    void lookChanged();

private:
    DeckAppearanceMessage current() const;

    QPointer<PaneSettings> settings_;
    IconSet* sampleIcons_;
};

} // namespace velto
