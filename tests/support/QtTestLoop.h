#pragma once

// Running a Qt test program's event loop for a while or until something holds, and keeping pictures of what
// a test drew for a person to look at. Header-only: the Qt tests include it, the support library needs no Qt.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QString>
#include <QTimer>
#include <cstdlib>
#include <functional>

namespace velto::test {

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds or `ms` milliseconds have passed; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        spin(10);
    return done();
}

// How long a window's first load (its QML compiled, its items made and drawn) may take in a sanitized build
// on a machine whose every core is busy: well past the few seconds it takes on an idle one.
inline constexpr int kFirstLoadMs = 60000;

// Saves `image` as NAME.png under VELTO_SCREENSHOT_DIR, else under the temp folder's "velto-screenshots";
// returns the path.
inline QString saveScreenshot(const QImage& image, const QString& name) {
    const char* dir = std::getenv("VELTO_SCREENSHOT_DIR");
    const QString folder = dir ? QString::fromLocal8Bit(dir) : QDir::tempPath() + "/velto-screenshots";
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    image.save(path);
    return path;
}

} // namespace velto::test
