#pragma once

// One private X server and one QGuiApplication for the whole program, on the xcb platform with Mesa's
// OpenGL, so the glass shader really runs (the offscreen platform's software scene graph skips shaders).
// Also hosts a QML component in a window and grabs what it drew.

#include "tests/support/QtTestLoop.h"

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace velto::test {

// The display; empty when Xvfb could not start (the tests then skip).
const std::string& looksDisplay();
const std::string& looksDisplayFailure();
// A window showing one component on the settings card's dark fill.
class LooksWindow {
public:
    // `qml` is the host's source; `setUp` runs on the engine before it loads.
    LooksWindow(const QString& qml, int width, int height, const std::function<void(QQmlEngine&)>& setUp);
    ~LooksWindow();
    QQuickItem* root() const;
    // The first item under the root with this objectName, or null.
    QQuickItem* find(const QString& objectName) const;
    // The window's pixels once the scene graph has drawn the latest change.
    QImage grab();
    QQuickWindow& view() { return *view_; }
    QString errors() const { return errors_; }

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> view_;
    std::unique_ptr<QQuickItem> root_;
    QString errors_;
};

// Every item under `root` whose class is or derives from `className`, in tree order.
std::vector<QQuickItem*> itemsOfClass(QQuickItem* root, const char* className);
// The first Text item showing this text, or null.
QQuickItem* textItem(QQuickItem* root, const QString& text);
// The first item with this `title` (the panes' buttons), or null.
QQuickItem* titled(QQuickItem* root, const QString& title);
// A left click at the item's centre.
void click(QQuickWindow& window, QQuickItem* item);
// Focuses the item and presses a key on it.
void press(QQuickWindow& window, QQuickItem* item, Qt::Key key);

} // namespace velto::test

#define VELTO_REQUIRE_DISPLAY()                                                                              \
    do {                                                                                                     \
        if (::velto::test::looksDisplay().empty())                                                           \
            GTEST_SKIP() << "no X display: " << ::velto::test::looksDisplayFailure();                        \
    } while (false)
