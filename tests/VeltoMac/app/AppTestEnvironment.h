#pragma once

// One private X server and one QApplication (xcb) for the whole test program, made before the first test.

#include <QApplication>
#include <QImage>
#include <QString>
#include <string>

namespace velto::test {

// The display the application runs on; empty when Xvfb could not start (the tests then skip).
const std::string& appDisplay();
// Why there is no display.
const std::string& appDisplayFailure();

// Saves `image` under the build's screenshot folder (VELTO_SCREENSHOT_DIR, else the temp folder) as
// NAME.png, for a person to look at; returns the path.
QString saveScreenshot(const QImage& image, const QString& name);

} // namespace velto::test

#define VELTO_REQUIRE_DISPLAY()                                                                               \
    do {                                                                                                      \
        if (::velto::test::appDisplay().empty())                                                              \
            GTEST_SKIP() << "no X display: " << ::velto::test::appDisplayFailure();                           \
    } while (false)
