#pragma once

// One private X server and one QApplication (xcb) for the whole test program, made before the first test.

#include <QApplication>
#include <QImage>
#include <QString>
#include <functional>
#include <string>

namespace velto::test {

// LeakSanitizer suppressions for allocations Qt makes and keeps itself.
inline constexpr const char* kQtLeakSuppressions = "leak:libQt6Quick.so\nleak:libQt6Gui.so\n";

// The display the application runs on; empty when Xvfb could not start (the tests then skip).
const std::string& appDisplay();
// Why there is no display.
const std::string& appDisplayFailure();

// Runs the event loop for `ms` milliseconds.
void spin(int ms);
// Runs the event loop until `done` holds or `ms` milliseconds have passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int ms = 5000);

// Saves `image` under the build's screenshot folder (VELTO_SCREENSHOT_DIR, else the temp folder) as
// NAME.png, for a person to look at; returns the path.
QString saveScreenshot(const QImage& image, const QString& name);

} // namespace velto::test

#define VELTO_REQUIRE_DISPLAY()                                                                              \
    do {                                                                                                     \
        if (::velto::test::appDisplay().empty())                                                             \
            GTEST_SKIP() << "no X display: " << ::velto::test::appDisplayFailure();                          \
    } while (false)
