#pragma once

// The settings window's symbol images for a pane hosted alone: the "symbol" image provider and the
// `settingsHub` name look-up its SymbolIcon uses, as the application installs them.

#include <QQmlEngine>

namespace velto::test {

void installSymbolImages(QQmlEngine& engine);

} // namespace velto::test
