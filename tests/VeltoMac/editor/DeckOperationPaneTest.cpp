/*
 * Exercises the editor for one action key of the deck, both as a bare model and as the real QML
 * pane in a window. An edit goes through the model into the hub's deck layout and from there to
 * the stored settings, where the tests read it back as JSON. The streaming studio's host, port and
 * password take another path, through a client with its own event loop, settings and password
 * store. That loop advances only while a test runs it, so results from the client are waited for
 * by running it in turn with Qt's events. A test that needs the client creates it before the
 * editor, and the editor before any model or window.
 */
#include "VeltoCore/runtime/VirtualClock.h"
#include "VeltoMac/editor/DeckOperationPaneModel.h"
#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "tests/VeltoMac/editor/EditorTestHub.h"
#include "tests/VeltoMac/editor/EditorTestSymbols.h"
#include "tests/VeltoMac/editor/HelpTips.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/VeltoMacKit/studio/StudioTestServer.h"
#include "tests/support/FakeStudioPasswordStore.h"
#include "tests/support/InMemoryUserDefaults.h"
#include "tests/support/QtTestLoop.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTest>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Kind = DeckOperation::Kind;
using OJson = nlohmann::ordered_json;

// The keys stand on different slots of the first page, so a test can name its key by slot and tell
// an edit of the wrong one.
constexpr int kLinkSlot = 1;
constexpr int kAppsSlot = 2;
constexpr int kSceneSlot = 3;
constexpr int kShortcutSlot = 4;
constexpr int kAppSlot = 5;

// The text field showing this placeholder (the studio's fields carry no identifiers).
QQuickItem* textField(test::LooksWindow& w, const QString& placeholder) {
    // Takes the first match and returns null when there is none, which lets a test poll for a
    // placeholder that appears later. A field whose placeholder changes is no longer found under
    // the old one.
    for (QQuickItem* item : test::itemsOfClass(w.root(), "QQuickTextField"))
        if (item->property("placeholderText").toString() == placeholder) return item;
    return nullptr;
}

// Types ASCII text into the focused item, one key at a time.
void typeText(QQuickWindow& window, const QString& text) {
    // Each character becomes a key press of its own, so whatever the field does while text is
    // being typed happens here too.
    for (const QChar c : text)
        QTest::keyClick(&window, c.toLatin1());
}

// Title and app paths keep their defaults, so a key made without a value is one that has not been
// filled in.
DeckOperation operation(Kind kind, std::string value = {}) {
    DeckOperation op;
    op.kind = kind;
    op.value = std::move(value);
    return op;
}

// A custom deck with one key of each editable kind and an app key, the installed apps Calculator, Files and
// Music, and optionally a streaming-studio client on its own loop, aimed at 127.0.0.1.
struct DeckOperationPaneFixture : ::testing::Test {
    // Declared first and so destroyed last, after the loop below. The studio client it holds runs
    // on that loop, which is why the destructor lets go of the client by hand.
    test::EditorTestHub eh;
    DeckPaneState state;
    asio::io_context studioLoop;
    // The client gets this clock, while the waiting helpers below measure real time.
    std::shared_ptr<VirtualClock> studioClock = std::make_shared<VirtualClock>();
    std::shared_ptr<test::InMemoryUserDefaults> studioDefaults =
        std::make_shared<test::InMemoryUserDefaults>();
    std::shared_ptr<test::FakeStudioPasswordStore> passwords =
        std::make_shared<test::FakeStudioPasswordStore>();
    // Empty until a test starts the server, so a test can first see what the client does with
    // nothing to connect to.
    std::optional<test::StudioTestServer> studioServer;

    DeckOperationPaneFixture() {
        studioClock->drive(studioLoop);
        // Each app is needed twice: installed in the harness, where its path leads to a bundle,
        // and in the list that the editor offers to choose from.
        for (const char* name : {"Calculator", "Files", "Music"}) {
            eh.harness.install(name);
            eh.installedApps.push_back({path(name), test::HubHarness::appID(name), name});
        }
    }
    // Users go before what they use: the editor, then the client, then the server. The last short
    // run lets handlers that are still queued finish while the loop exists.
    ~DeckOperationPaneFixture() override {
        eh.editor.reset();
        eh.studio.reset();
        studioServer.reset();
        runStudio(20ms);
    }

    static std::string path(const char* name) { return test::HubHarness::appPath(name); }

    // Has to come before make(), so that the editor is built with the client in place. A test that
    // skips it gets an editor without a studio.
    void withStudio() {
        eh.studio =
            OBSClient::create({studioLoop.get_executor(), {}, studioDefaults, passwords, studioClock, {}});
    }
    // Can be called again within a test, and then puts the same unfilled keys back, which gives
    // each case of a loop a fresh start.
    void make() {
        eh.make();
        DeckLayout deck(DeckSource::custom,
                        {DeckEntry::actionKey(kLinkSlot, operation(Kind::openLink)),
                         DeckEntry::actionKey(kAppsSlot, operation(Kind::launchApps)),
                         DeckEntry::actionKey(kSceneSlot, operation(Kind::obsScene)),
                         DeckEntry::actionKey(kShortcutSlot, operation(Kind::runShortcut)),
                         DeckEntry{kAppSlot, path("Files"), test::HubHarness::appID("Files"), std::nullopt}},
                        1);
        // Set through the hub and followed by a run, so the layout is in place before a test takes
        // its first look at the stored one.
        eh.hub().setDeckLayout(deck);
        eh.run();
        state.setLibrary(eh.installedApps);
    }
    // The model is handed plain pointers to the editor and the pane state, so it has to be gone
    // before make() is called again or the fixture ends. In the loops it is a local of the loop
    // body for that reason.
    std::unique_ptr<DeckOperationPaneModel> model(int slot) {
        auto m = std::make_unique<DeckOperationPaneModel>();
        m->setEditor(eh.editor.get());
        m->setPaneState(&state);
        m->setSlot(slot);
        return m;
    }

    // Runs the hub's work first so that a pending write has landed. Gives a null value when
    // nothing is stored.
    OJson storedLayout() {
        eh.run();
        return eh.harness.defaults->value("com.velto.mac.deckLayout").value_or(OJson());
    }
    // Gives null both for a slot without an entry and for an entry without an operation, such as
    // an app key. A layout has to be stored already, because indexing a const JSON value cannot
    // add a missing member.
    OJson storedOperation(int slot) {
        const auto layout = storedLayout();
        for (const auto& entry : layout["entries"])
            if (entry["slot"] == slot) return entry.value("operation", OJson());
        return {};
    }

    // Runs the studio's loop and Qt's events until `done`; false after five seconds.
    bool runStudioUntil(const std::function<bool()>& done) {
        // A limit in real time, so a condition that never comes true fails the test instead of
        // hanging it.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // An io_context that has run out of work counts as stopped, and run_for would return
            // at once without this.
            studioLoop.restart();
            // A short slice, so that Qt gets its turn between the studio's steps: what the client
            // reports reaches the pane only once both sides have run.
            studioLoop.run_for(2ms);
            QCoreApplication::processEvents();
        }
        return true;
    }
    // Lets things happen for a fixed time, for checks that something does not happen. The span has
    // to stay below the five seconds after which the wait gives up.
    void runStudio(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        runStudioUntil([&] { return std::chrono::steady_clock::now() > end; });
    }

    // The pane as the deck pane loads it, in a side panel `width` wide.
    std::unique_ptr<test::LooksWindow> window(int slot, int width = 380, int height = 640) {
        // The pane is created by a Loader with its slot and state as initial properties, so both
        // are set before its bindings are first evaluated. The only placeholder, %1, is the slot.
        auto made = std::make_unique<test::LooksWindow>(QString(R"(
import QtQuick
Rectangle {
    color: "#17191e"
    property alias pane: loader.item
    Loader {
        id: loader
        x: 10
        y: 14
        width: parent.width - 20
        height: parent.height - 28
        Component.onCompleted: setSource("qrc:/velto/editor/DeckOperationPane.qml",
                                         { slot: %1, paneState: testState })
    }
})")
                                                            .arg(slot),
                                                        width, height, [&](QQmlEngine& engine) {
                                                            // The editor's types, its images and testState are
                                                            // registered in this callback, because the QML above
                                                            // names them while it loads.
                                                            EditorQml::install(engine, eh.editor.get());
                                                            test::installSymbolImages(engine);
                                                            engine.rootContext()->setContextProperty(
                                                                "testState", &state);
                                                        });
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns the window. Errors from QML are reported here, and the test goes on with what
        // was loaded.
        EXPECT_TRUE(made->errors().isEmpty()) << made->errors().toStdString();
        return made;
    }
    void save(test::LooksWindow& w, const char* name) {
        // The ASSERT leaves only this helper: a picture that could not be taken fails the test but
        // does not stop it.
        const auto image = w.grab();
        ASSERT_FALSE(image.isNull());
        test::saveScreenshot(image, QString("action-key-%1").arg(name));
    }
};

// ---- Deck edits

TEST_F(DeckOperationPaneFixture, EachEditWritesTheKeysWholeOperationIntoTheStoredLayout) {
    VELTO_REQUIRE_DISPLAY();
    const std::string calc = path("Calculator"), files = path("Files"), music = path("Music");
    struct Case {
        const char* name;
        int slot;
        std::function<void(DeckOperationPaneModel&)> edit;
        OJson stored;
    };
    // Each expected value names all four members, including those the edit does not touch, so an
    // edit that dropped or filled another member is caught.
    const std::vector<Case> cases{
        {"name",
         kLinkSlot,
         [](auto& m) { m.setTitle("Docs"); },
         {{"kind", "openLink"}, {"title", "Docs"}, {"appPaths", OJson::array()}, {"value", ""}}},
        {"link",
         kLinkSlot,
         [](auto& m) { m.setValue("example.com/a b"); },
         {{"kind", "openLink"}, {"title", ""}, {"appPaths", OJson::array()}, {"value", "example.com/a b"}}},
        {"shortcut name",
         kShortcutSlot,
         [](auto& m) { m.setValue("Start recording"); },
         {{"kind", "runShortcut"},
          {"title", ""},
          {"appPaths", OJson::array()},
          {"value", "Start recording"}}},
        {"typed scene",
         kSceneSlot,
         [](auto& m) { m.setValue("Intro"); },
         {{"kind", "obsScene"}, {"title", ""}, {"appPaths", OJson::array()}, {"value", "Intro"}}},
        {"apps chosen in order",
         kAppsSlot,
         [](auto& m) {
             // Chosen in another order than the library's, which is Calculator, Files, Music. The
             // stored paths have to follow the order of choosing.
             m.toggleApp("org.example.Music");
             m.toggleApp("org.example.Calculator");
             m.toggleApp("org.example.Files");
         },
         {{"kind", "launchApps"}, {"title", ""}, {"appPaths", {music, calc, files}}, {"value", ""}}},
        {"app unchosen, others keep order",
         kAppsSlot,
         [](auto& m) {
             // Taking out the one in the middle shows that the remaining apps keep their places:
             // Music, then Files.
             for (const char* id : {"org.example.Music", "org.example.Calculator", "org.example.Files"})
                 m.toggleApp(id);
             m.toggleApp("org.example.Calculator");
         },
         {{"kind", "launchApps"}, {"title", ""}, {"appPaths", {music, files}}, {"value", ""}}},
        {"app removed by its minus",
         kAppsSlot,
         [](auto& m) {
             // Choosing goes by the app's identifier, but removing goes by its path, the form in
             // which the key stores it.
             m.toggleApp("org.example.Files");
             m.toggleApp("org.example.Music");
             m.removeApp(QString::fromStdString(test::HubHarness::appPath("Files")));
         },
         {{"kind", "launchApps"}, {"title", ""}, {"appPaths", {music}}, {"value", ""}}},
        {"name cleared",
         kLinkSlot,
         [](auto& m) {
             // An empty name is written like any other, and does not leave "Docs" behind.
             m.setTitle("Docs");
             m.setTitle("");
         },
         {{"kind", "openLink"}, {"title", ""}, {"appPaths", OJson::array()}, {"value", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new deck for each case, so that no edit builds on the one before.
        make();
        auto m = model(c.slot);
        c.edit(*m);
        EXPECT_EQ(storedOperation(c.slot), c.stored);
        // The rest of the deck is as it was.
        const auto layout = storedLayout();
        EXPECT_EQ(layout["entries"].size(), 5u);
        EXPECT_EQ(layout["source"], "custom");
        // The app key has no operation, and the edit next to it must not have given it one.
        EXPECT_EQ(storedOperation(kAppSlot), OJson());
    }
}

TEST_F(DeckOperationPaneFixture, TheViewFollowsWhatWasWritten) {
    VELTO_REQUIRE_DISPLAY();
    make();
    auto apps = model(kAppsSlot);
    EXPECT_EQ(apps->displayTitle(), "Open apps");
    // A key for opening apps is incomplete until it has at least one app, and says so in its
    // warning.
    EXPECT_FALSE(apps->valid());
    EXPECT_EQ(apps->warning(), "This key stays off the deck until you fill that in.");
    for (const char* id : {"org.example.Music", "org.example.Calculator", "org.example.Files"})
        apps->toggleApp(id);
    EXPECT_TRUE(apps->valid());
    EXPECT_EQ(apps->warning(), "");
    // Without a name of its own the key is titled by its apps: the first two by name and the rest
    // as a number, so three apps give "+1".
    EXPECT_EQ(apps->displayTitle(), "Music + Calculator +1");
    const auto chosen = apps->chosenApps();
    ASSERT_EQ(chosen.size(), 3);
    EXPECT_EQ(chosen[0].toMap()["name"], "Music");

    // The search trims and ignores case; a chosen app it hides stays chosen.
    apps->setSearch("  CALC ");
    const auto found = apps->libraryApps();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].toMap()["bundleID"], "org.example.Calculator");
    EXPECT_TRUE(found[0].toMap()["chosen"].toBool());
    // The list is down to Calculator, but the chosen apps are counted apart from what the search
    // shows.
    EXPECT_EQ(apps->chosenApps().size(), 3);
    apps->setSearch("   ");
    EXPECT_EQ(apps->libraryApps().size(), 3);

    auto link = model(kLinkSlot);
    // Spaces alone do not count as a link, yet they are stored as typed: validity decides the
    // warning, not whether the text is written.
    link->setValue("   ");
    EXPECT_FALSE(link->valid());
    EXPECT_EQ(storedOperation(kLinkSlot)["value"], "   ");

    // A stored shortcut key is edited and kept, and says why it does nothing here, filled in or not.
    auto shortcut = model(kShortcutSlot);
    const QString noShortcuts =
        "Cannot run on Linux: it runs a shortcut of the Shortcuts app, which Linux does not have.";
    EXPECT_EQ(shortcut->warning(), noShortcuts);
    // Being filled in and being able to run are separate: the key becomes valid and the warning
    // stays.
    shortcut->setValue("Make GIF");
    EXPECT_TRUE(shortcut->valid());
    EXPECT_EQ(shortcut->warning(), noShortcuts);
}

// A desktop file is named by its identifier; the key, its grid cell and the editor call the app by its name.
TEST_F(DeckOperationPaneFixture, AnOpenAppsKeyIsTitledWithItsAppsOwnNames) {
    // The identifier, also the name of the file, differs from the name shown, so a title built
    // from the path or the identifier would be told apart from the right one.
    const std::string viewer = "/usr/share/applications/display-im6.q16.desktop";
    eh.harness.bundles->files[viewer] = {"display-im6.q16", std::nullopt, std::nullopt, "ImageMagick"};
    // Added before make(), which hands the list of installed apps to the pane state.
    eh.installedApps.push_back({viewer, "display-im6.q16", "ImageMagick"});
    make();
    // The grid's cells come from the pane state, which needs the editor to read the deck. make()
    // does not connect the two.
    state.setEditor(eh.editor.get());
    auto apps = model(kAppsSlot);
    apps->toggleApp("display-im6.q16");
    apps->toggleApp("org.example.Music");
    EXPECT_EQ(apps->displayTitle(), "ImageMagick + Music");
    // The slot lies on the first page, so it is also the index of its cell.
    const auto cell = state.keys()[kAppsSlot].toMap();
    EXPECT_EQ(cell["help"], "ImageMagick + Music");
    EXPECT_EQ(cell["label"], "ImageMagick + Music");
}

// The deck pane keeps one editor while the selection moves between action keys: each key starts with an
// empty app search.
TEST_F(DeckOperationPaneFixture, AnotherKeyStartsWithAnEmptyAppSearch) {
    make();
    auto apps = model(kAppsSlot);
    apps->setSearch("calc");
    // Has to hold first: if the search did not filter, three apps at the end would prove nothing.
    ASSERT_EQ(apps->libraryApps().size(), 1);
    // Away and back to the same key, so the search must be dropped by the change itself and not
    // merely be kept per key.
    apps->setSlot(kLinkSlot);
    apps->setSlot(kAppsSlot);
    EXPECT_EQ(apps->search(), "");
    EXPECT_EQ(apps->libraryApps().size(), 3);
}

TEST_F(DeckOperationPaneFixture, AnEditWhoseKeyHasGoneWritesNothing) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        std::function<void(DeckLayout&)> change;
    };
    // The slot can be empty or hold a key of another sort. In both cases there is no operation
    // left for the editor to change.
    const std::vector<Case> cases{
        {"removed", [](DeckLayout& d) { d.removeEntry(kLinkSlot); }},
        {"replaced by an app key",
         [](DeckLayout& d) {
             d.place({kLinkSlot, "/apps/Music.desktop", "org.example.Music", std::nullopt});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Made while the key still exists, as when an editor is open and the deck changes beneath
        // it.
        auto m = model(kLinkSlot);
        auto deck = eh.hub().deckLayout();
        c.change(deck);
        eh.hub().setDeckLayout(deck);
        // Read after the deck was changed, so only what the edits below do can make a difference.
        const auto before = storedLayout();
        // Counted as well as compared, because writing the same layout again would leave the
        // content equal.
        const int writes = eh.harness.defaults->writes();
        EXPECT_FALSE(m->present());
        m->setTitle("Docs");
        m->setValue("example.com");
        EXPECT_EQ(storedLayout(), before);
        EXPECT_EQ(eh.harness.defaults->writes(), writes);
        // The hub's own layout is checked too, since an edit could change it without a write.
        EXPECT_EQ(eh.hub().deckLayout(), deck);
    }
}

// ---- The studio's fields

TEST_F(DeckOperationPaneFixture, APortIsAWholeNumberFromOneTo65535) {
    // The locale is given, so the result does not depend on the machine. In this one a comma
    // groups digits, and "4,455" is refused all the same.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const std::vector<std::pair<QString, std::optional<int>>> cases{
        {"4455", 4455},          {" 4456 ", 4456},      {"1", 1},
        {"65535", 65535},        {"0", std::nullopt},   {"65536", std::nullopt},
        {"-1", std::nullopt},    {"abc", std::nullopt}, {"44a", std::nullopt},
        {"4,455", std::nullopt}, {"", std::nullopt},    {"4455.5", std::nullopt},
    };
    // Both ends of the range are tried from both sides: 1 and 65535 pass, 0 and 65536 do not.
    // Spaces around the number are dropped.
    for (const auto& [text, port] : cases)
        EXPECT_EQ(DeckOperationPaneModel::parsePort(text, english), port) << text.toStdString();
}

TEST_F(DeckOperationPaneFixture, TheStudioFieldsReachTheClientAndThePasswordOnlyItsStore) {
    VELTO_REQUIRE_DISPLAY();
    // Stored before the client exists, as a password from an earlier run would be.
    passwords->plant("old secret");
    withStudio();
    make();
    auto w = window(kSceneSlot);
    auto* pane = w->root()->property("pane").value<QQuickItem*>();
    ASSERT_NE(pane, nullptr);
    // The model that the pane made for itself. One from model() would not show what the fields on
    // screen are bound to.
    auto* m = pane->findChild<DeckOperationPaneModel*>();
    ASSERT_NE(m, nullptr);

    // The stored password is never read into the field; the field only says that there is one, once the
    // client has read that off the GUI thread.
    ASSERT_TRUE(runStudioUntil([&] { return textField(*w, "Password stored") != nullptr; }));
    // The pointer is kept because the placeholder changes below, after which the field could not
    // be looked up by this text.
    auto* password = textField(*w, "Password stored");
    EXPECT_TRUE(password->property("text").toString().isEmpty());
    EXPECT_EQ(passwords->items().size(), 1u);

    // The port field refuses what is no port: nothing is written.
    auto* port = textField(*w, "Port");
    ASSERT_NE(port, nullptr);
    for (const char* typed : {"0", "65536", "port"}) {
        SCOPED_TRACE(typed);
        // Counted anew for each text, so a write can be blamed on the text that caused it.
        const int writes = studioDefaults->writes();
        port->forceActiveFocus();
        // Selects what is there, so that typing replaces it instead of adding to it.
        QTest::keySequence(&w->view(), QKeySequence::SelectAll);
        typeText(w->view(), typed);
        // Seen before Return is pressed: the field judges the text while it is being typed.
        EXPECT_TRUE(port->property("invalid").toBool());
        EXPECT_TRUE(test::textItem(w->root(), "Use a port from 1 to 65535.")->isVisible());
        if (std::string_view(typed) == "port") save(*w, "port-refused");
        // Return is what commits a port, so this is the moment at which a refused one could still
        // get through.
        QTest::keyClick(&w->view(), Qt::Key_Return);
        EXPECT_EQ(studioDefaults->writes(), writes);
        EXPECT_EQ(eh.studio->port(), OBSClient::defaultPort);
    }

    // The connection's progress leaves a port being typed alone.
    port->forceActiveFocus();
    QTest::keySequence(&w->view(), QKeySequence::SelectAll);
    typeText(w->view(), "44");
    // No server has been started yet, and the typed 44 has not been committed, so this attempt
    // uses the port set before.
    m->connectStudio();
    // Any outcome will do. What matters is that the state changes while the field holds unfinished
    // text.
    ASSERT_TRUE(runStudioUntil([&] { return m->studioState() != "connecting"; }));
    EXPECT_EQ(port->property("text").toString(), "44");

    // Started only now, since its port is typed into the field below. It expects "new secret", not
    // the password stored at the start.
    studioServer.emplace(studioLoop, test::StudioTestServer::Options{.password = "new secret",
                                                                     .scenes = {"Outro", "Intro"},
                                                                     .currentScene = "Intro"});
    // The port field still has the focus from above, so the number replaces the unfinished 44.
    QTest::keySequence(&w->view(), QKeySequence::SelectAll);
    typeText(w->view(), QString::number(studioServer->port()));
    QTest::keyClick(&w->view(), Qt::Key_Return);
    EXPECT_FALSE(port->property("invalid").toBool());
    EXPECT_EQ(studioDefaults->integer(OBSClient::portKey), studioServer->port());

    auto* host = textField(*w, "Host");
    ASSERT_NE(host, nullptr);
    host->forceActiveFocus();
    QTest::keySequence(&w->view(), QKeySequence::SelectAll);
    typeText(w->view(), "127.0.0.1");
    // No Return here: unlike the port, the host is written as it is typed.
    EXPECT_EQ(studioDefaults->string(OBSClient::hostKey), "127.0.0.1");

    // The cross in the empty field forgets the stored password; typing stores a new one.
    QQuickItem* forget = nullptr;
    // Looks only inside the password field, so a cross elsewhere in the pane is not taken for this
    // one.
    for (QQuickItem* item : test::itemsOfClass(password, "QQuickItem"))
        if (item->property("kind").toString() == "cross") forget = item;
    ASSERT_NE(forget, nullptr);
    ASSERT_TRUE(forget->isVisible());
    test::click(w->view(), forget);
    // The field changes at once, before the store has finished, so the store itself is checked
    // only after the wait.
    EXPECT_EQ(password->property("placeholderText").toString(), "Password");
    EXPECT_FALSE(forget->isVisible());
    ASSERT_TRUE(runStudioUntil([&] { return !eh.studio->passwordState().writing; }));
    EXPECT_TRUE(passwords->items().empty());

    // Typing writes nothing, key by key: the password is stored once the user has finished typing it
    // (Return), one write of the whole text, and the field is emptied.
    password->forceActiveFocus();
    typeText(w->view(), "new secret");
    // Long enough for a write that was merely delayed after typing to show up.
    runStudio(300ms);
    EXPECT_EQ(passwords->writes(), 1) << "the forget's alone";
    QTest::keyClick(&w->view(), Qt::Key_Return);
    EXPECT_TRUE(password->property("text").toString().isEmpty());
    // The field is emptied at once, but the model says "stored" only when the store has confirmed
    // it.
    EXPECT_FALSE(m->passwordStored()) << "not before it is";
    ASSERT_TRUE(runStudioUntil([&] { return m->passwordStored(); }));
    EXPECT_EQ(passwords->items(),
              (std::vector<std::vector<uint8_t>>{{'n', 'e', 'w', ' ', 's', 'e', 'c', 'r', 'e', 't'}}));
    EXPECT_EQ(passwords->writes(), 2);
    // Typed and left (focus elsewhere, as when the window closes): stored too.
    password->forceActiveFocus();
    typeText(w->view(), "other");
    host->forceActiveFocus();
    // The count is waited for as well, because a password was already stored and passwordStored()
    // alone could be true too early.
    ASSERT_TRUE(runStudioUntil([&] { return passwords->writes() == 3 && m->passwordStored(); }));
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'o', 't', 'h', 'e', 'r'}}));
    // Puts back the password that the server expects, since the connection below needs it.
    password->forceActiveFocus();
    typeText(w->view(), "new secret");
    QTest::keyClick(&w->view(), Qt::Key_Return);
    ASSERT_TRUE(runStudioUntil([&] { return passwords->writes() == 4 && m->passwordStored(); }));

    // Connect starts a connection with what was typed; the studio's scenes become a picker.
    test::click(w->view(), w->find("deck.obs.connect"));
    EXPECT_EQ(m->statusText(), "connecting…");
    ASSERT_TRUE(runStudioUntil([&] { return m->studioState() == "connected" && !m->scenes().isEmpty(); }))
        << m->statusText().toStdString();
    EXPECT_EQ(m->statusText(), "live: Intro");
    EXPECT_EQ(m->connectTitle(), "Reconnect");
    auto rows = m->sceneRows();
    // The two scenes and one extra row in front, which stands for "nothing chosen" while the key
    // has no scene.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap()["label"], "Choose…");
    // Choosing a listed scene in the picker writes it; the extra row goes and the picker follows.
    auto* picker = w->find("deck.operation.value");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->property("count").toInt(), 3);
    // Row 2 is the second scene, because the extra row comes first. Once a scene is chosen that
    // row goes, and the same scene is found at index 1.
    ASSERT_TRUE(QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 2)));
    // Compared with the model's own list, so the test does not depend on the order in which the
    // scenes are listed.
    EXPECT_EQ(storedOperation(kSceneSlot)["value"], m->scenes()[1].toStdString());
    EXPECT_EQ(m->sceneRows().size(), 2);
    EXPECT_EQ(m->sceneIndex(), 1);
    EXPECT_EQ(picker->property("count").toInt(), 2);
    EXPECT_EQ(picker->property("currentIndex").toInt(), 1);
    save(*w, "scene-key-connected");

    // The secret is nowhere but in its store.
    for (const auto& line : eh.harness.logTexts())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    for (const auto* key : {OBSClient::hostKey.data(), OBSClient::portKey.data()})
        EXPECT_EQ(studioDefaults->value(key)->dump().find("secret"), std::string::npos);
    EXPECT_EQ(storedLayout().dump().find("secret"), std::string::npos);
}

// Where the password could not be read or stored, the reason is said under the field, which then does not
// say that a password is stored; where a lock is the reason, Unlock… stands beside it, and a password
// committed meanwhile waits for it.
TEST_F(DeckOperationPaneFixture, ThePasswordFieldSaysWhyItIsNotKnownToBeStored) {
    VELTO_REQUIRE_DISPLAY();
    passwords->plant("old secret");
    // Set before the client is created, so that its first look at the store already fails.
    passwords->failReads("the keyring did not answer");
    withStudio();
    make();
    auto w = window(kSceneSlot);
    const QString unreadable = "Velto cannot tell whether a password is stored: the keyring did not answer.";
    ASSERT_TRUE(runStudioUntil([&] { return test::textItem(w->root(), unreadable) != nullptr; }));
    EXPECT_TRUE(test::textItem(w->root(), unreadable)->isVisible());
    // The plain placeholder: a failed read must not be shown as a stored password, even though one
    // is there.
    EXPECT_NE(textField(*w, "Password"), nullptr);
    auto* unlock = w->find("deck.obs.unlock");
    ASSERT_NE(unlock, nullptr);
    EXPECT_FALSE(unlock->isVisible()) << "no lock is why";

    // Swaps one trouble for the other: reads work again, but the store is now locked.
    passwords->failReads(std::nullopt);
    passwords->lock("the Login keyring is locked");
    auto* password = textField(*w, "Password");
    password->forceActiveFocus();
    typeText(w->view(), "new");
    QTest::keyClick(&w->view(), Qt::Key_Return);
    const QString waiting =
        "The password is not stored yet: the Login keyring is locked. Unlock to store it.";
    // Return does not store the password this time. The client keeps it and the pane says what it
    // is waiting for.
    ASSERT_TRUE(runStudioUntil([&] { return test::textItem(w->root(), waiting) != nullptr; }));
    EXPECT_TRUE(test::textItem(w->root(), waiting)->isVisible());
    EXPECT_TRUE(unlock->isVisible());
    // The new reason replaces the old one instead of standing beside it.
    EXPECT_EQ(test::textItem(w->root(), unreadable), nullptr);
    EXPECT_EQ(password->property("placeholderText").toString(), "Password");
    // Until the unlock the store still holds the old password, untouched.
    EXPECT_EQ(passwords->items(),
              (std::vector<std::vector<uint8_t>>{{'o', 'l', 'd', ' ', 's', 'e', 'c', 'r', 'e', 't'}}));
    save(*w, "password-locked");

    auto* m = w->root()->property("pane").value<QQuickItem*>()->findChild<DeckOperationPaneModel*>();
    ASSERT_NE(m, nullptr);
    // One click does both: the store is unlocked and the waiting password is written without being
    // typed again.
    test::click(w->view(), unlock);
    ASSERT_TRUE(runStudioUntil([&] { return m->passwordStored(); }));
    EXPECT_EQ(passwords->unlocks(), 1);
    // The new password has taken the place of the old one, so there is one item and not two.
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'n', 'e', 'w'}}));
    EXPECT_FALSE(unlock->isVisible());
    EXPECT_EQ(test::textItem(w->root(), waiting), nullptr);
    EXPECT_EQ(password->property("placeholderText").toString(), "Password stored");
    save(*w, "password-unlocked");
}

TEST_F(DeckOperationPaneFixture, WithoutAClientTheStudioFieldsSayItIsUnavailable) {
    VELTO_REQUIRE_DISPLAY();
    // withStudio() is left out on purpose, so the editor has no client to pass the fields on to.
    make();
    auto m = model(kSceneSlot);
    EXPECT_FALSE(m->studioAvailable());
    EXPECT_EQ(m->statusText(), "not available");
    // 4456 is a proper port, so the refusal comes from the missing client and not from the number.
    EXPECT_FALSE(m->commitPort("4456"));
    // Neither call has anything to act on, and both have to return quietly.
    m->connectStudio();
    m->commitPassword("x");
    // The scene belongs to the deck, not to the client, so a name typed by hand is still stored.
    m->setValue("Intro");
    EXPECT_EQ(storedOperation(kSceneSlot)["value"], "Intro");
}

// ---- The view

TEST_F(DeckOperationPaneFixture, TypingAndClickingInThePaneEditsTheKeyAndRemoveAsksTheDeckPane) {
    VELTO_REQUIRE_DISPLAY();
    make();
    auto w = window(kAppsSlot);
    auto* pane = w->root()->property("pane").value<QQuickItem*>();
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(test::textItem(w->root(), "Pick the apps this key should open together."), nullptr);

    // Music is clicked before Files, and the stored paths have to come in that order.
    test::click(w->view(), w->find("deck.operation.app.org.example.Music"));
    test::click(w->view(), w->find("deck.operation.app.org.example.Files"));
    EXPECT_EQ(storedOperation(kAppsSlot)["appPaths"], OJson({path("Music"), path("Files")}));
    EXPECT_NE(test::textItem(w->root(), "2 chosen"), nullptr);
    // Complete now: the warning has gone.
    EXPECT_EQ(test::textItem(w->root(), "This key stays off the deck until you fill that in."), nullptr);

    auto* title = w->find("deck.operation.title");
    title->forceActiveFocus();
    typeText(w->view(), "Work");
    // The name is written while it is typed, without Return or a change of focus.
    EXPECT_EQ(storedOperation(kAppsSlot)["title"], "Work");
    save(*w, "apps-key");

    // The signal is declared in QML and has no C++ member to point to, hence the SIGNAL form. The
    // pane only asks for the removal, and the deck pane that would carry it out is not part of
    // this window.
    QSignalSpy removed(pane, SIGNAL(removeRequested()));
    test::click(w->view(), w->find("deck.operation.remove"));
    EXPECT_EQ(removed.count(), 1);
}

TEST_F(DeckOperationPaneFixture, Screenshots) {
    VELTO_REQUIRE_DISPLAY();
    passwords->plant("secret");
    withStudio();
    make();
    {
        // Filled in through a model of its own, which is gone before the window opens, so the
        // picture shows a link read from the deck.
        auto link = model(kLinkSlot);
        link->setValue("velto.example.com/help");
    }
    {
        // A block for each window, so that one is closed before the next opens.
        auto w = window(kLinkSlot);
        save(*w, "link-key");
    }
    {
        auto w = window(kShortcutSlot);
        EXPECT_TRUE(
            test::textItem(w->root(),
                           "Cannot run on Linux: it runs a shortcut of the Shortcuts app, which Linux "
                           "does not have.")
                ->isVisible());
        // The reason alone: nothing beside it sends the user to the Shortcuts app.
        for (const char* shortcutsApp :
             {"Runs one of your Shortcuts by name.", "Exactly as it is named in the Shortcuts app."}) {
            const QQuickItem* shown = test::textItem(w->root(), shortcutsApp);
            // The text may be missing altogether or be there but hidden. Both keep it from the
            // user.
            EXPECT_TRUE(!shown || !shown->isVisible()) << shortcutsApp;
        }
        save(*w, "shortcut-key");
    }
    auto w = window(kSceneSlot);
    // The password is looked up off the GUI thread, so the picture has to wait until the field
    // knows of it.
    ASSERT_TRUE(runStudioUntil([&] { return textField(*w, "Password stored") != nullptr; }));
    save(*w, "scene-key");

    // The stored password's cross says what it does in the editor's dark tip.
    QQuickItem* forget = nullptr;
    // Here the whole pane is searched, so hidden crosses have to be skipped.
    for (QQuickItem* item : test::itemsOfClass(w->root(), "QQuickItem"))
        if (item->property("kind").toString() == "cross" && item->isVisible()) forget = item;
    ASSERT_NE(forget, nullptr);
    // The pointer goes to the middle of the cross, converted from the item's own coordinates to
    // those of the window.
    QTest::mouseMove(&w->view(),
                     forget->mapToScene(QPointF(forget->width() / 2, forget->height() / 2)).toPoint());
    const QString forgetHelp = "Forget the stored password";
    EXPECT_EQ(test::waitForTip(w->view(), forgetHelp), (std::vector<test::ShownTip>{{forgetHelp, true}}));
    // Moves the pointer off the cross again, so that its tip is not left standing for the last
    // picture.
    QTest::mouseMove(&w->view(), QPoint(2, 2));

    // A studio that is not running: the client's own sentence, cut to one line.
    uint16_t closedPort = 0;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // which leaves a port number that nobody listens on.
        asio::ip::tcp::acceptor probe(studioLoop, {asio::ip::make_address("127.0.0.1"), 0});
        closedPort = probe.local_endpoint().port();
    }
    // Set on the client directly, since typing into the fields is tested above.
    eh.studio->setHost("127.0.0.1");
    eh.studio->setPort(closedPort);
    test::click(w->view(), w->find("deck.obs.connect"));
    auto* pane = w->root()->property("pane").value<QQuickItem*>();
    auto* m = pane->findChild<DeckOperationPaneModel*>();
    ASSERT_TRUE(runStudioUntil([&] { return m->studioState() == "failed"; }));
    // The length is passed along with the pointer, so the conversion does not rely on a
    // terminating zero.
    EXPECT_EQ(m->statusText(),
              QString::fromUtf8(OBSClient::unreachableText.data(), OBSClient::unreachableText.size()));
    save(*w, "scene-key-failed");
}

} // namespace
} // namespace velto
