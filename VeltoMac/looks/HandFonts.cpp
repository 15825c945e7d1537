/*
 * Picks a font for a list of hand names by asking a predicate what is installed, so a caller can
 * supply its own answer in place of the font database. The search goes hand by hand, trying each
 * name as a family and then its entry in the table, before it turns to the rounded faces and the
 * system font.
 */
#include "VeltoMac/looks/HandFonts.h"

#include <QFontDatabase>
#include <QStringList>
#include <array>
#include <cmath>
#include <utility>

namespace velto {
namespace {

// Each stand-in keeps the feel of the hand it replaces: a bold brush-pen script, a light rounded note hand
// and a thin felt-tip print.
const std::array<std::pair<std::string_view, HandFonts::Face>, 3> kFaces{{
    {"BradleyHandITCTT-Bold", {"DkgHandwriting", "Bold", "fonts-dkg-handwriting"}},
    {"Noteworthy-Light", {"Comic Neue", "Light", "fonts-comic-neue"}},
    {"MarkerFelt-Thin", {"Humor Sans", "", "fonts-humor-sans"}},
}};

// Rounded sans faces, in order of preference, for the fallback.
const std::array<const char*, 3> kRounded{"Comfortaa", "M PLUS Rounded 1c", "Nunito"};

// Qt rejects pixel sizes of zero or less, so 0.3 becomes 1; 17.6 becomes 18.
QFont sized(QFont font, double pixelSize) {
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    return font;
}

QFont faceFont(const QString& family, const QString& style, double pixelSize) {
    QFont font(family);
    if (!style.isEmpty()) font.setStyleName(style);
    return sized(font, pixelSize);
}

} // namespace

// The match is exact and case-sensitive, unlike the lookup of installed families.
std::optional<HandFonts::Face> HandFonts::face(std::string_view postScriptName) {
    for (const auto& [name, face] : kFaces)
        if (name == postScriptName) return face;
    return std::nullopt;
}

HandFonts::Installed HandFonts::systemFonts() {
    return [](const QString& family, const QString& style) {
        if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive)) return false;
        return style.isEmpty() || QFontDatabase::styles(family).contains(style, Qt::CaseInsensitive);
    };
}

QFont HandFonts::font(const std::vector<std::string>& hands, double pixelSize, const Installed& installed) {
    for (const auto& hand : hands) {
        const QString own = QString::fromStdString(hand);
        if (installed(own, {})) return faceFont(own, {}, pixelSize);
        if (auto stand = face(hand); stand && installed(stand->family, stand->style))
            return faceFont(stand->family, stand->style, pixelSize);
    }
    if (!hands.empty())
        for (const char* rounded : kRounded)
            if (installed(rounded, {})) return faceFont(rounded, {}, pixelSize);
    return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), pixelSize);
}

} // namespace velto
