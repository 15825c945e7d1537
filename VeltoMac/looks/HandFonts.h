#pragma once

// The handwriting of the trackpad looks. A skin names its hands by PostScript name; each name maps to a font
// that Debian packages with the same character, and the first one installed is used. With none installed the
// text falls back to a rounded sans (the plain system font when no rounded one is there either); a skin with
// no hands uses the plain system font.

#include <QFont>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct HandFonts {
    struct Face {
        QString family;
        // The style name within the family ("Bold", "Light"); empty for the family's regular face.
        QString style;
        // The Debian package that installs it.
        std::string_view package;
    };
    // Whether a family (and style, when not empty) is installed.
    using Installed = std::function<bool(const QString& family, const QString& style)>;

    // The font standing in for a PostScript name; none for a name the table does not know.
    static std::optional<Face> face(std::string_view postScriptName);
    // The installed fonts, as the font database lists them.
    static Installed systemFonts();
    // The font for `hands` at `pixelSize`: the first hand installed (its own name or its stand-in), else the
    // rounded fallback for a non-empty list, else the system font.
    static QFont font(const std::vector<std::string>& hands, double pixelSize,
                      const Installed& installed = systemFonts());
};

} // namespace velto
