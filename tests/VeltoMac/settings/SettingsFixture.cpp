/*
 * Builds a settings window around a harness hub and drives it with synthesized input, so that
 * tests can find items by object name or text and act on them. Lookups walk the item tree from the
 * window's content item and keep what is on screen. Clicks, keys and wheel turns go to the view
 * and then settle, which runs the hub's work on both sides of a spin. Lookups and input need a
 * view, so open() comes first.
 */
#include "tests/VeltoMac/settings/SettingsFixture.h"

#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/looks/LooksQml.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace velto::test {

namespace {

// Opacity is not inherited in the value an item reports, so an item faded out by its parent is
// only caught by walking up. Position is not looked at: an item scrolled out of view still counts.
bool onScreen(const QQuickItem* item) {
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0) return false;
    return item->width() > 0 && item->height() > 0;
}

// Depth first, a parent before its children, and a match does not end the descent. The first entry
// is therefore the outermost match on its branch, which find() and findText() return.
void collect(QQuickItem* item, const std::function<bool(QQuickItem*)>& match, QList<QQuickItem*>& found) {
    if (!item) return;
    if (match(item)) found << item;
    for (QQuickItem* child : item->childItems())
        collect(child, match, found);
}

} // namespace

SettingsFixture::SettingsFixture(std::vector<PairedPeer> phones,
                                 std::optional<std::filesystem::path> autostart,
                                 std::shared_ptr<TrustStore> store) {
    // Type registration is process-wide, so the static runs it once however many fixtures are
    // built; the image provider and context property below belong to each fixture's own engine.
    static const bool registered = [] {
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        return true;
    }();
    (void)registered;
    engine.addImageProvider("symbol", new SymbolImageProvider);
    engine.rootContext()->setContextProperty("hub", &bridge);
    h.otherStore = std::move(store);
    for (const auto& phone : phones)
        (h.otherStore ? *h.otherStore : *h.store).remember(phone);
    h.started();
    if (autostart) realLogin = std::make_unique<XdgAutostartLoginItem>(*autostart, "/usr/bin/velto-mac");
    LoginItem& login = realLogin ? *realLogin : static_cast<LoginItem&>(fakeLogin);
    settingsHub =
        std::make_unique<SettingsHub>(h.hub, updater, login, QUrl("qrc:/velto/qml/PairingView.qml"));
    window = std::make_unique<SettingsWindow>(engine, *settingsHub);
    paneSettings = std::make_unique<PaneSettings>(h.hub);
    LooksQml::install(engine, paneSettings.get());
    EditorHub::Ports editorPorts;
    editorPorts.hub = h.hub;
    editorPorts.bundles = h.bundles;
    editorHub = std::make_unique<EditorHub>(std::move(editorPorts));
    EditorQml::install(engine, editorHub.get());
}

SettingsFixture::~SettingsFixture() {
    // The window goes first, while the engine and hubs still exist; the settle gives the hub a
    // last run before the members are destroyed.
    window.reset();
    engine.collectGarbage();
    settle(0);
}

std::shared_ptr<LinkSession> SettingsFixture::serve(const PairedPeer& peer, LinkPath path,
                                                    PathReportMessage report) {
    auto session = h.makeSession();
    hub().send(ListenerEvent::peerConnected, "a peer connected");
    hub().liveSession().setPeerName(peer.displayName);
    hub().send(ListenerEvent::peerAdmitted, "a peer was admitted");
    hub().liveSession().install(peer.deviceID, std::make_shared<RecordingTransport>(), session);
    // No latency samples yet.
    HubHarness::showLiveLink(hub().liveSession(), std::move(path), std::move(report), 10, {},
                             HubHarness::stallingStats(std::nullopt, std::nullopt));
    settle();
    return session;
}

void SettingsFixture::open(VeltoSettingsView::Tab tab) {
    window->open(tab);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view()));
    settle(250);
    waitForLayout();
}

QList<QQuickItem*> SettingsFixture::findAll(const QString& identifier) const {
    QList<QQuickItem*> found;
    collect(
        view().contentItem(),
        [&](QQuickItem* item) { return item->objectName() == identifier && onScreen(item); }, found);
    return found;
}

QQuickItem* SettingsFixture::find(const QString& identifier) const {
    const auto all = findAll(identifier);
    return all.isEmpty() ? nullptr : all.front();
}

QQuickItem* SettingsFixture::findText(const QString& text) const {
    const QList<QQuickItem*> found = findTexts(text);
    return found.isEmpty() ? nullptr : found.front();
}

QList<QQuickItem*> SettingsFixture::findTexts(const QString& text) const {
    QList<QQuickItem*> found;
    collect(
        view().contentItem(),
        [&](QQuickItem* item) {
            // A missing property reads as an empty string, so items without text or title do not
            // match a non-empty search.
            return (item->property("text").toString() == text ||
                    item->property("title").toString() == text) &&
                   onScreen(item);
        },
        found);
    return found;
}

QString SettingsFixture::text(const QString& identifier) const {
    const QQuickItem* item = find(identifier);
    return item ? item->property("text").toString() : QString();
}

void SettingsFixture::click(QQuickItem* item) {
    ASSERT_TRUE(item);
    click(item, QPointF(item->width() / 2, item->height() / 2));
}

void SettingsFixture::click(QQuickItem* item, QPointF at) {
    ASSERT_TRUE(item);
    // The click is sent to a point in the window, not to the item, so whatever lies on top there
    // receives it. An item 76 by 50 with its corner at (100, 20) is clicked at (138, 45) by
    // default.
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, item->mapToScene(at).toPoint());
    settle();
}

void SettingsFixture::clickText(const QString& text) {
    QQuickItem* item = findText(text);
    ASSERT_TRUE(item) << text.toStdString();
    click(item);
}

void SettingsFixture::key(Qt::Key key) {
    QTest::keyClick(&view(), key);
    settle();
}

void SettingsFixture::wheel(int delta) {
    const QPointF centre(view().width() / 2.0, view().height() / 2.0);
    QWheelEvent event(centre, view().mapToGlobal(centre), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Flickable measures the wheel's speed by the events' times.
    static ulong timestamp = 0;
    // Static, so the time keeps growing across calls and fixtures: three turns are stamped 150,
    // 300 and 450 however fast the test sends them.
    timestamp += 150;
    event.setTimestamp(timestamp);
    QCoreApplication::sendEvent(&view(), &event);
    settle(200);
}

void SettingsFixture::settle(int ms) {
    // The first run carries out what the test just asked of the hub, so the spin can show it; the
    // second handles what the window asked for meanwhile.
    h.run();
    spin(ms);
    h.run();
}

void SettingsFixture::waitForLayout() {
    // Under the software renderer animations advance a frame at a time: wait until the card has taken the
    // pane's size.
    spinUntil([&] {
        // Read afresh on each check, since a tab switch replaces the pane. An implicit height of
        // 312.4 needs a card exactly 313 high.
        const QQuickItem* card = root()->property("card").value<QQuickItem*>();
        const QQuickItem* pane = root()->property("pane").value<QQuickItem*>();
        return card && pane && card->width() == root()->property("contentWidth").toReal() &&
               card->height() == std::ceil(pane->implicitHeight()) && pane->opacity() == 1;
    });
}

QImage SettingsFixture::screenshot(const QString& name) {
    waitForLayout();
    // And until the tab's glass has come and gone.
    settle(1000);
    QImage image = view().grabWindow();
    saveScreenshot(image, name);
    return image;
}

} // namespace velto::test
