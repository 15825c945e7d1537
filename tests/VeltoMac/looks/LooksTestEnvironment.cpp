/*
 * Registers a global test environment that starts the X server, sets the variables Qt and Mesa
 * read, and only then creates the application. Server, application and failure text share one
 * state object, which the display queries read so that tests can skip. Each LooksWindow builds its
 * engine, window and component in that order. The free functions search the item tree or send
 * input, then run the event loop so that its effects land.
 */
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include "VeltoMac/looks/LooksQml.h"
#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

// The application is declared after the server, so even without TearDown it is destroyed first.
struct State {
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<QGuiApplication> app;
    std::string failure;
};

// Built on first use, so it does not depend on the order of static initialisation.
State& state() {
    static State s;
    return s;
}

class LooksEnvironment final : public testing::Environment {
public:
    // The variables must be set before the QGuiApplication is constructed, because it picks its
    // platform plugin then.
    void SetUp() override {
        auto& s = state();
        s.xvfb = std::make_unique<XvfbServer>("1280x1024x24");
        if (s.xvfb->isRunning()) {
            ::setenv("DISPLAY", s.xvfb->displayName().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            // Offscreen still gives an application, so tests that need no display can run; the
            // others skip with this text.
            s.failure = s.xvfb->failure();
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        // The GPU scene graph on Mesa's software rasteriser: shaders run, as on a desktop.
        ::setenv("QSG_RHI_BACKEND", "opengl", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // Mesa unloads its driver when the display closes, before LeakSanitizer looks: keep it loaded so the
        // suppression below can name what it keeps.
        for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libGLX_mesa.so.0"})
            ::dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        ::unsetenv("QT_QUICK_BACKEND");
        ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
        // QGuiApplication keeps references to argc and argv, so both must outlive this call.
        static int argc = 1;
        static char name[] = "velto_looks_tests";
        static char* argv[] = {name, nullptr};
        s.app = std::make_unique<QGuiApplication>(argc, argv);
        LooksQml::registerTypes();
    }
    // The application closes its display connection before the server stops.
    void TearDown() override {
        auto& s = state();
        s.app.reset();
        s.xvfb.reset();
    }
};

// Runs during static initialisation, before the tests start; gtest owns and deletes the
// environment.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new LooksEnvironment);

// Depth first, each parent before its children, which makes "first" in the lookups below mean
// first in tree order.
void collect(QQuickItem* item, const char* className, std::vector<QQuickItem*>& out) {
    if (item->inherits(className)) out.push_back(item);
    for (QQuickItem* child : item->childItems())
        collect(child, className, out);
}

} // namespace

// Returns a reference, so the empty case needs a string with static lifetime.
const std::string& looksDisplay() {
    static const std::string none;
    auto& s = state();
    return s.xvfb && s.xvfb->isRunning() ? s.xvfb->displayName() : none;
}

const std::string& looksDisplayFailure() {
    return state().failure;
}

// If the component fails to load, the window stays hidden, root() is null and errors() holds the
// reason. Tests should check errors() before they use the root.
LooksWindow::LooksWindow(const QString& qml, int width, int height,
                         const std::function<void(QQmlEngine&)>& setUp)
    : engine_(std::make_unique<QQmlEngine>()) {
    if (setUp) setUp(*engine_);
    view_ = std::make_unique<QQuickWindow>();
    view_->setColor(QColor(0x1e, 0x1f, 0x24));
    view_->resize(width, height);
    view_->setPosition(0, 0);
    QQmlComponent component(engine_.get());
    component.setData(qml.toUtf8(), QUrl("qrc:/velto/looks/TestHost.qml"));
    auto* object = component.create();
    if (!object) {
        errors_ = component.errorString();
        return;
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    root_.reset(item);
    // This sets only the visual parent; root_ keeps ownership.
    item->setParentItem(view_->contentItem());
    item->setSize(QSizeF(width, height));
    view_->show();
    spinUntil([&] { return view_->isExposed(); });
}

// Items go before the window that shows them, and the engine last, since their bindings run in it.
LooksWindow::~LooksWindow() {
    root_.reset();
    view_.reset();
    engine_.reset();
}

QQuickItem* LooksWindow::root() const {
    return root_.get();
}

QQuickItem* LooksWindow::find(const QString& objectName) const {
    // Through the visual tree: a Repeater's items are not its QObject children.
    for (QQuickItem* item : itemsOfClass(root(), "QQuickItem"))
        if (item->objectName() == objectName) return item;
    return nullptr;
}

QImage LooksWindow::grab() {
    // Let bindings settle and painted items upload before reading back.
    spin(60);
    return view_->grabWindow();
}

std::vector<QQuickItem*> itemsOfClass(QQuickItem* root, const char* className) {
    std::vector<QQuickItem*> out;
    if (root) collect(root, className, out);
    return out;
}

QQuickItem* textItem(QQuickItem* root, const QString& text) {
    for (QQuickItem* item : itemsOfClass(root, "QQuickText"))
        if (item->property("text").toString() == text) return item;
    return nullptr;
}

// An item without the property reads as an empty string, so an empty title matches the first such
// item.
QQuickItem* titled(QQuickItem* root, const QString& title) {
    for (QQuickItem* item : itemsOfClass(root, "QQuickItem"))
        if (item->property("title").toString() == title) return item;
    return nullptr;
}

// An unscaled 30 by 20 item at scene position (100, 50) is clicked at (115, 60).
void click(QQuickWindow& window, QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    spin(20);
}

// The key goes to the window, which passes it to the focused item, so focus comes first.
void press(QQuickWindow& window, QQuickItem* item, Qt::Key key) {
    item->forceActiveFocus();
    QTest::keyClick(&window, key);
    spin(20);
}

} // namespace velto::test

// Qt keeps some scene-graph textures and font caches past the windows that made them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Quick.so\nleak:libQt6Gui.so\nleak:libQt6Qml.so\nleak:libfontconfig.so\nleak:libGLX_"
           "mesa.so\n"
           "leak:swrast_dri.so\nleak:libQt6XcbQpa.so\n";
}
