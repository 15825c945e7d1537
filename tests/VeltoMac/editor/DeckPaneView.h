#pragma once

// The deck pane's QML on the test display, over the hub of a DeckPaneFixture: the engine serves what the
// settings window's engine serves (the editor's module and hub, "settingsHub", the "symbol" images). Its
// drags go through the window system, so only real pointer events drive them (DeckPaneDragTest).

#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "tests/VeltoMac/editor/DeckPaneFixture.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QDropEvent>
#include <QMimeData>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace velto::test {

class QuietUpdater final : public SettingsUpdater {
public:
    bool started() const override { return true; }
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    void checkForUpdates() override {}
};

class QuietLoginItem final : public LoginItem {
public:
    Status status() const override { return Status::notRegistered; }
    void registerItem() override {}
    void unregisterItem() override {}
};

struct DeckPaneView : DeckPaneFixture {
    DeckPaneView() { settingsHub = std::make_unique<SettingsHub>(t.harness.hub, updater, login, QUrl()); }

    void setUp(QQmlEngine& engine) {
        engine.addImageProvider("symbol", new SymbolImageProvider);
        SettingsWindow::install(engine, *settingsHub);
        EditorQml::install(engine, t.editor.get());
    }

    // The pane alone, 760 wide as the settings window gives it.
    void show(int height = 700) {
        window = std::make_unique<LooksWindow>("import QtQuick\nimport \"qrc:/velto/editor\"\nDeckPane {}",
                                               760, height, [this](QQmlEngine& engine) { setUp(engine); });
        ASSERT_TRUE(window->root()) << window->errors().toStdString();
        pane = qobject_cast<DeckPaneState*>(window->root()->property("paneState").value<QObject*>());
        ASSERT_TRUE(pane);
        // The pane scans the installed apps as it comes on screen.
        ASSERT_TRUE(spinUntil([&] { return !pane->scanning(); }, kFirstLoadMs));
        settle();
    }
    void settle(int ms = 40) {
        t.run();
        spin(ms);
    }
    QQuickItem* find(const QString& identifier) const { return window->find(identifier); }
    // The item with this accessibility label (`label` property or Accessible.name), or null.
    QQuickItem* labelled(const QString& label) const {
        for (QQuickItem* item : itemsOfClass(window->root(), "QQuickItem"))
            if (item->property("label").toString() == label) return item;
        return nullptr;
    }
    void click(QQuickItem* item) {
        ASSERT_TRUE(item);
        velto::test::click(window->view(), item);
        settle();
    }
    // Files dropped on `item` from outside the window, as the window system hands them over; true when the
    // drop was taken.
    bool dropFromOutside(QQuickItem* item, const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window->view(), &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window->view(), &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window->view(), &drop);
        settle();
        return drop.isAccepted();
    }

    QuietUpdater updater;
    QuietLoginItem login;
    std::unique_ptr<SettingsHub> settingsHub;
    std::unique_ptr<LooksWindow> window;
    DeckPaneState* pane = nullptr;
};

} // namespace velto::test
