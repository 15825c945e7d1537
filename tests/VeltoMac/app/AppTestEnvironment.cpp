#include "tests/VeltoMac/app/AppTestEnvironment.h"

#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
#include <QTimer>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace velto::test {
namespace {

struct State {
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<QApplication> app;
    std::string failure;
};

State& state() {
    static State s;
    return s;
}

class AppEnvironment final : public testing::Environment {
public:
    void SetUp() override {
        auto& s = state();
        s.xvfb = std::make_unique<XvfbServer>("1280x800x24");
        if (s.xvfb->isRunning()) {
            ::setenv("DISPLAY", s.xvfb->displayName().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            // The executor's tests need no display.
            s.failure = s.xvfb->failure();
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        // No session bus of the user's, and none started by libdbus's X11 autolaunch (whose helper takes the
        // process down with the X server), nor this machine's system bus, whose daemons differ from one
        // machine to the next: tests that need a bus start their own.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-system-bus", 1);
#ifndef VELTO_TEST_QUICK_OPENGL
        ::setenv("QT_QUICK_BACKEND", "software", 0);
#else
        // Shaders run only with a hardware scene graph: Mesa's software OpenGL on the private display. Its
        // driver stays loaded to the end, so what it keeps is reported under its own name and suppressed.
        ::unsetenv("QT_QUICK_BACKEND");
        ::setenv("QSG_RHI_BACKEND", "opengl", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            ::dlopen(library, RTLD_NOW | RTLD_NODELETE);
#endif
        static int argc = 1;
        static char name[] = "velto_app_tests";
        static char* argv[] = {name, nullptr};
        s.app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        auto& s = state();
        s.app.reset();
        s.xvfb.reset();
    }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace

const std::string& appDisplay() {
    static const std::string none;
    auto& s = state();
    return s.xvfb && s.xvfb->isRunning() ? s.xvfb->displayName() : none;
}

const std::string& appDisplayFailure() {
    return state().failure;
}

std::map<std::string, std::string> readyValues(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string key, value;
    while (in >> key >> value)
        values[key] = value;
    return values;
}

QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = itemNamed(child, name)) return found;
    return nullptr;
}

void drawWithOpenGL(QProcessEnvironment& env) {
    env.remove("QT_QUICK_BACKEND");
    env.insert("QSG_RHI_BACKEND", "opengl");
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    env.insert("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so");
}

} // namespace velto::test

// Qt 6.4's scene graph keeps some textures and images of what it drew past the windows that drew them;
// those allocations start inside Qt. Leaks whose root the application allocates are still reported.
extern "C" const char* __lsan_default_suppressions() {
#ifndef VELTO_TEST_QUICK_OPENGL
    return velto::test::kQtLeakSuppressions;
#else
    static const std::string suppressions =
        std::string(velto::test::kQtLeakSuppressions) + "leak:libGLX_mesa.so\nleak:swrast_dri.so\n";
    return suppressions.c_str();
#endif
}
