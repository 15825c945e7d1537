/*
 * Offers the deck's glass settings and the trackpad look as lists and maps that QML can bind to,
 * and turns pane input back into settings values. Glass reads go through current(), which falls
 * back to the shipped appearance while no settings object is attached. A glass write hands
 * PaneSettings a whole appearance, either an edited copy of the current one or a preset. The
 * setters emit nothing themselves: the pane hears of a change through the signals that
 * setSettings() connects. Slider and preset numbers are positions in the two constant tables,
 * shared by readers and writers.
 */
#include "VeltoMac/looks/AppearancePaneModel.h"

#include "VeltoMac/looks/GlassCap.h"
#include "VeltoMac/looks/SampleIcons.h"

#include <array>

namespace velto {
namespace {

using A = DeckAppearanceMessage;
// The order ties sliders(), sliderValues(), sliderTexts() and the index given to setSliderValue()
// together. Each format must take exactly one double, since text() hands it straight to asprintf.
// "%.2g" keeps two significant digits: 0.25 prints in full, 12.25 prints as 12.
const std::array<AppearancePaneModel::Slider, 5> kSliders{{
    {&A::refraction, "Refraction", 0, 15, 0.25, "%.2g pt", "How far the rim bends what is under it."},
    {&A::aberration, "Colour split", 0, 1, 0.01, "%.2f",
     "The prism at the rim. Only ever an echo of the icon's own colour."},
    {&A::specular, "Highlight", 0, 1.8, 0.02, "%.2f",
     "How brightly the rim catches the studio light. On the phone, tilting moves it."},
    {&A::bevel, "Edge width", 0.01, 0.34, 0.01, "%.2f",
     "How far in the glass curves. The flat middle keeps icons readable."},
    {&A::edgeLight, "Edge light", 0, 0.5, 0.01, "%.2f",
     "The bright line at the very rim, whatever sits behind it."},
}};

// The values are positional, in the order GlassCap::fromMap fills them: Quiet has refraction 4,
// aberration 0.2, specular 0.5, bevel 0.05, edge light 0.08 and no press burst. Off zeroes all
// three terms that GlassCap::hasLight() tests, so the glass is not drawn.
const std::array<AppearancePaneModel::Preset, 3> kPresets{{
    {"Velto", DeckAppearanceMessage::shipped()},
    {"Quiet", {4.0f, 0.2f, 0.5f, 0.05f, 0.08f, false}},
    // The edge keeps its width: only the light goes.
    {"Off", {0, 0, 0, 0.05f, 0, false}},
}};

// The length is passed along because a string_view need not end in a null byte.
QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

std::span<const AppearancePaneModel::Slider> AppearancePaneModel::sliderTable() {
    return kSliders;
}

std::span<const AppearancePaneModel::Preset> AppearancePaneModel::presetTable() {
    return kPresets;
}

QString AppearancePaneModel::text(const Slider& slider, double value) {
    return QString::asprintf(slider.format, value);
}

// Quiet with its press burst switched on no longer matches Quiet, although its five numbers still
// do.
int AppearancePaneModel::presetMatching(const DeckAppearanceMessage& appearance) {
    for (size_t i = 0; i < kPresets.size(); ++i)
        if (kPresets[i].appearance == appearance) return int(i);
    return -1;
}

AppearancePaneModel::AppearancePaneModel(QObject* parent)
    : QObject(parent)
    , sampleIcons_(new IconSet(SampleIcons::shared(), this)) {}

void AppearancePaneModel::setSettings(PaneSettings* settings) {
    // Setting the same object again must stop here, or it would be connected twice and each change
    // announced twice.
    if (settings_ == settings) return;
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) {
        connect(settings_, &PaneSettings::deckAppearanceChanged, this,
                &AppearancePaneModel::appearanceChanged);
        connect(settings_, &PaneSettings::trackpadLookChanged, this, &AppearancePaneModel::lookChanged);
    }
    // Sent for a null object too, because the getters then switch to the shipped values.
    Q_EMIT settingsChanged();
    Q_EMIT appearanceChanged();
    Q_EMIT lookChanged();
}

DeckAppearanceMessage AppearancePaneModel::current() const {
    return settings_ ? settings_->deckAppearance() : DeckAppearanceMessage::shipped();
}

QVariantMap AppearancePaneModel::appearance() const {
    return GlassCap::toMap(current());
}

QVariantList AppearancePaneModel::sliders() const {
    QVariantList out;
    for (const auto& s : kSliders)
        out.push_back(QVariantMap{{"label", QString::fromUtf8(s.label)},
                                  {"from", s.from},
                                  {"to", s.to},
                                  {"step", s.step},
                                  {"help", QString::fromUtf8(s.help)}});
    return out;
}

// Same order as sliders(), which carries only the fixed part of each row. Widening shows the
// float's rounding: 0.2f arrives as about 0.200000003.
QVariantList AppearancePaneModel::sliderValues() const {
    const auto a = current();
    QVariantList out;
    for (const auto& s : kSliders)
        out.push_back(double(a.*s.field));
    return out;
}

QStringList AppearancePaneModel::sliderTexts() const {
    const auto a = current();
    QStringList out;
    for (const auto& s : kSliders)
        out.push_back(text(s, double(a.*s.field)));
    return out;
}

bool AppearancePaneModel::pressBurst() const {
    return current().pressBurst;
}

void AppearancePaneModel::setPressBurst(bool on) {
    if (!settings_) return;
    auto next = current();
    next.pressBurst = on;
    settings_->setDeckAppearance(next);
}

QStringList AppearancePaneModel::presetTitles() const {
    QStringList out;
    for (const auto& p : kPresets)
        out.push_back(QString::fromUtf8(p.title));
    return out;
}

int AppearancePaneModel::currentPreset() const {
    return presetMatching(current());
}

QVariantList AppearancePaneModel::looks() const {
    QVariantList out;
    for (auto theme : kAllTrackpadThemes)
        out.push_back(QVariantMap{{"raw", qText(rawValue(theme))},
                                  {"name", qText(displayName(theme))},
                                  {"description", qText(blurb(theme))}});
    return out;
}

QString AppearancePaneModel::look() const {
    return qText(rawValue(settings_ ? settings_->trackpadLook() : kShippedTrackpadTheme));
}

// Both ends are checked before the cast to size_t: 0 to 4 pass, while -1 or 5 changes nothing.
void AppearancePaneModel::setSliderValue(int slider, double value) {
    if (!settings_ || slider < 0 || slider >= int(kSliders.size())) return;
    auto next = current();
    next.*kSliders[size_t(slider)].field = float(value);
    settings_->setDeckAppearance(next);
}

// Replaces all six fields, so picking Quiet also turns the press burst off.
void AppearancePaneModel::applyPreset(int preset) {
    if (!settings_ || preset < 0 || preset >= int(kPresets.size())) return;
    settings_->setDeckAppearance(kPresets[size_t(preset)].appearance);
}

void AppearancePaneModel::chooseLook(const QString& raw) {
    if (!settings_) return;
    if (const auto theme = trackpadThemeFromRaw(raw.toStdString())) settings_->setTrackpadLook(*theme);
}

} // namespace velto
