#pragma once

// One private X server and one QApplication (xcb) for the whole test program, made before the first test.

#include "tests/support/QtTestLoop.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

class QQuickItem;

namespace velto::test {

// LeakSanitizer suppressions for allocations Qt makes and keeps itself.
inline constexpr const char* kQtLeakSuppressions = "leak:libQt6Quick.so\nleak:libQt6Gui.so\n";

// Has the program started with `env` draw with OpenGL on Mesa's software rasteriser, as on a desktop, rather
// than with the software scene graph the tests use otherwise. Mesa's driver keeps a few allocations from its
// own data (240 bytes in Debian 12's) and is unloaded when the display closes, before LeakSanitizer looks:
// they would show as leaks from an unknown module, which no suppression can name. Preloaded, the driver
// stays to the end and what it keeps is still referenced.
void drawWithOpenGL(QProcessEnvironment& env);

// The display the application runs on; empty when Xvfb could not start (the tests then skip).
const std::string& appDisplay();
// Why there is no display.
const std::string& appDisplayFailure();

// The item with that identifier under `item`, searched through the items' own children, or null.
QQuickItem* itemNamed(QQuickItem* item, const QString& name);

// The "control-port 4711" and "device-id …" lines of the program's ready file, by their first word.
std::map<std::string, std::string> readyValues(const std::filesystem::path& file);

// How long the sanitized program may take to come up (or, as a second copy, to hand over and leave): a few
// seconds on an idle machine, past thirty with a busy loop on every core.
inline constexpr int kProgramStartMs = 120000;

// Runs the event loop until `program` has written its ready `file`, for at most kProgramStartMs; false at
// once when the program ends without it.
inline bool waitForReadyFile(const QProcess& program, const std::filesystem::path& file) {
    spinUntil([&] { return std::filesystem::exists(file) || program.state() == QProcess::NotRunning; },
              kProgramStartMs);
    return std::filesystem::exists(file);
}

} // namespace velto::test

#define VELTO_REQUIRE_DISPLAY()                                                                              \
    do {                                                                                                     \
        if (::velto::test::appDisplay().empty())                                                             \
            GTEST_SKIP() << "no X display: " << ::velto::test::appDisplayFailure();                          \
    } while (false)
