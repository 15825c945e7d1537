// The streaming studio's password typed into the deck editor, with the keyring as users have it: locked with
// no password stored and with one, open, and stopped. The application runs in this process on its GUI
// thread (the hub's main context under Qt's event loop) with the test's private GNOME Keyring as the user's
// keyring; its settings window shows a scene key's editor, clicked and typed into through XTest. Typing
// never holds up the GUI thread, nobody is asked to unlock anything, the field says "Password stored" only
// once the keyring holds the password, and where it could not be read or stored the field says why. A quit
// while a write waits on the keyring waits for no answer. A timer on the GUI thread records how late it got
// while the password was typed; the figures are printed, not checked.

#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/editor/DeckOperationPaneModel.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "VeltoMacKit/studio/StudioPasswordStore.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XTestKeyboard.h"

#include <QQuickItem>
#include <QQuickView>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

// Xlib's macros (None, Bool, KeyPress) break Qt's and gtest's headers, so its key names come last.
#include <X11/keysym.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Kind = DeckOperation::Kind;
using Texts = std::vector<std::string>;

constexpr int kScene = 0;
constexpr int kLink = 1;

// The first visible item under `item` that `matches`, or null.
QQuickItem* shownItem(QQuickItem* item, const std::function<bool(QQuickItem*)>& matches) {
    if (!item || !item->isVisible()) return nullptr;
    if (matches(item)) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shownItem(child, matches)) return found;
    return nullptr;
}

DeckOperation operation(Kind kind, std::string value) {
    DeckOperation op;
    op.kind = kind;
    op.value = std::move(value);
    return op;
}

// The application with a scene key and a link key on its deck and its settings window on the Deck tab, its
// settings in `home` and its keys in the test's private keyring.
class StudioDesk {
public:
    explicit StudioDesk(const std::filesystem::path& home)
        : config_("XDG_CONFIG_HOME", (home / "config").string())
        , state_("XDG_STATE_HOME", (home / "state").string()) {
        VeltoMacApp::Options options;
        options.arguments = {"velto-mac", "--open-settings", "deck"};
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        app = std::make_unique<VeltoMacApp>(ui.executor(), network.executor(), std::move(options));
    }
    ~StudioDesk() { quit(); }

    // Ends as the application does when it quits.
    void quit() {
        if (!app) return;
        app->terminate();
        endApplication(ui.context(), std::move(app), network);
    }

    // Launches it, shows the scene key's editor with a click on its cell, and clicks into the password
    // field; whether the field took the keyboard.
    bool openSceneKey() {
        if (!app->launch()) return false;
        app->server()->setDeckLayout(
            DeckLayout(DeckSource::custom,
                       {DeckEntry::actionKey(kScene, operation(Kind::obsScene, "Intro")),
                        DeckEntry::actionKey(kLink, operation(Kind::openLink, "a.example"))},
                       1));
        if (!test::spinUntil([&] { return view() && view()->isExposed(); }, test::kFirstLoadMs)) return false;
        // The pointer in the window keeps the keyboard there without a window manager.
        keyboard.pointAt(view()->x() + view()->width() / 2, view()->y() + 20);
        view()->requestActivate();
        return test::spinUntil([&] { return view()->isActive(); }) && select(kScene) && focusPassword();
    }
    // A click on the key's cell; whether its editor shows, with the password field.
    bool select(int slot) {
        QQuickItem* cell = nullptr;
        if (!test::spinUntil(
                [&] { return (cell = test::itemNamed(root(), QString("deck.cell.%1").arg(slot))); },
                test::kFirstLoadMs))
            return false;
        click(cell);
        return test::spinUntil([&] {
            const auto* shown = model();
            return shown && shown->slot() == slot && (slot != kScene || passwordField());
        });
    }
    // A click into the password field; whether it has the keyboard.
    bool focusPassword() {
        QQuickItem* field = passwordField();
        if (!field) return false;
        click(field);
        return test::spinUntil([&] { return field->hasActiveFocus(); });
    }
    // Replaces the field's text, key by key, and commits it (Return), as a user who has finished typing.
    void type(std::string_view text) {
        keyboard.chord({XK_Control_L}, XK_a);
        keyboard.type(text);
        keyboard.chord({}, XK_Return);
    }

    QQuickView* view() const {
        return app && app->settingsWindow() ? app->settingsWindow()->view() : nullptr;
    }
    QQuickItem* root() const { return view() ? view()->rootObject() : nullptr; }
    // The action key editor's model shown now.
    DeckOperationPaneModel* model() const {
        const auto shown =
            root() ? root()->findChildren<DeckOperationPaneModel*>() : QList<DeckOperationPaneModel*>();
        return shown.isEmpty() ? nullptr : shown.first();
    }
    QQuickItem* passwordField() const {
        return shownItem(root(), [](QQuickItem* item) {
            const QString placeholder = item->property("placeholderText").toString();
            return item->inherits("QQuickTextField") &&
                   (placeholder == "Password" || placeholder == "Password stored");
        });
    }
    QString placeholder() const {
        const auto* field = passwordField();
        return field ? field->property("placeholderText").toString() : QString();
    }
    // The line under the field that says why the password is not known to be stored; empty when none shows.
    QString problem() const {
        const auto* line = shownItem(root(), [](QQuickItem* item) {
            const QString text = item->property("text").toString();
            return item->inherits("QQuickText") &&
                   (text.startsWith("The password was not") || text.startsWith("The password is not") ||
                    text.startsWith("Velto cannot tell"));
        });
        return line ? line->property("text").toString() : QString();
    }
    // A click on the field's Unlock…; whether it was there to click.
    bool clickUnlock() {
        QQuickItem* unlock =
            shownItem(root(), [](QQuickItem* item) { return item->objectName() == "deck.obs.unlock"; });
        if (!unlock) return false;
        click(unlock);
        return true;
    }
    void screenshot(const char* name) {
        test::spin(300);
        test::saveScreenshot(view()->grabWindow(), name);
    }

    // The studio's passwords in the keyring, as text; none when it cannot tell.
    static std::optional<Texts> stored() {
        const auto found = secretservice::search(
            secretservice::attributes(std::string(StudioPasswordStore::service), nullptr).get(), true,
            secretservice::Scope::look);
        if (!found || found->withoutSecret > 0 ||
            std::any_of(found->items.begin(), found->items.end(),
                        [](const auto& each) { return each.locked; }))
            return std::nullopt;
        Texts texts;
        for (const auto& each : found->items)
            texts.emplace_back(each.item.secret ? std::string(each.item.secret->text()) : "");
        return texts;
    }

private:
    void click(QQuickItem* item) {
        const QPoint at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        keyboard.click(at.x(), at.y());
        test::spin(50);
    }

    test::ScopedTemporaryDirectory folder_;
    test::ScopedEnv config_;
    test::ScopedEnv state_;
    // The session bus of the private keyring, which the test environment otherwise hides.
    test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", test::KeyringPrompter::busAddress()};

public:
    test::XTestKeyboard keyboard{test::appDisplay()};
    test::GuiThread ui;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;
};

// The password typed while the keyring is locked (with no password stored yet, then with one), open, and
// stopped. Each time the GUI thread goes on serving while the keyring keeps the write waiting, and the field
// ends up saying what the keyring holds: stored only once it is, and why not where it is not. A locked
// keyring is never asked to unlock, and keeps what it holds; it cannot tell whether a password is stored.
TEST(StudioPasswordKeyringTest, TypingThePasswordNeverHoldsUpTheGuiThreadAndSaysWhatWasStored) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    // A dialog stays open until the keyring is let go: a GUI thread that waits on it would wait until then.
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    StudioDesk desk(home.path());
    ASSERT_TRUE(desk.openSceneKey());
    ASSERT_TRUE(
        test::spinUntil([&] { return desk.placeholder() == "Password" && desk.problem().isEmpty(); }));

    const auto lock = [] { ASSERT_TRUE(test::KeyringPrompter::lock()); };
    const auto unlock = [] { ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password)); };
    const auto cancel = [&] { prompter.cancelOpenDialogs(); };
    const auto stop = [&] { ::kill(keyring, SIGSTOP); };
    const auto resume = [&] { ::kill(keyring, SIGCONT); };
    const auto nothing = [] {};
    const QString unreadable = "Velto cannot tell whether a password is stored: the Login keyring is locked.";
    struct Case {
        const char* name;
        std::function<void()> before, freeze, release;
        // What the field says when the key is shown again before typing; empty: not shown again.
        QString shownAgain;
        std::string typed;
        // What the field says under it once the write has been answered, up to this text's end.
        QString problem;
        // What the keyring holds then, unlocked.
        Texts stored;
        // No dialog of the keyring's comes up for it.
        bool noDialog;
        // Pictures of the field shown again, and of it once the write has been answered (a stored password
        // once shown again, the field emptied).
        const char* shownAgainPicture;
        const char* answeredPicture;
    };
    const std::vector<Case> cases{
        {"locked, none stored",
         lock,
         nothing,
         cancel,
         "",
         "first",
         "The password is not stored yet: ",
         {},
         true,
         nullptr,
         nullptr},
        {"open",
         unlock,
         nothing,
         nothing,
         "",
         "secret",
         "",
         {"secret"},
         true,
         nullptr,
         "studio-password-stored"},
        {"locked, one stored",
         lock,
         nothing,
         cancel,
         unreadable,
         "other",
         "The password is not stored yet: the Login keyring is locked. Unlock to store it.",
         {"secret"},
         true,
         "studio-password-could-not-read",
         "studio-password-locked"},
        {"stopped", unlock, stop, resume, "", "later", "", {"later"}, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        if (!c.shownAgain.isEmpty()) {
            ASSERT_TRUE(desk.select(kLink) && desk.select(kScene));
            EXPECT_TRUE(test::spinUntil([&] { return desk.problem() == c.shownAgain; }))
                << desk.problem().toStdString();
            EXPECT_EQ(desk.placeholder().toStdString(), "Password");
            if (c.shownAgainPicture) desk.screenshot(c.shownAgainPicture);
            ASSERT_TRUE(desk.focusPassword());
        }
        const int dialogs = prompter.prompts();
        EXPECT_TRUE(
            test::staysResponsive(desk.ui, (std::string("studio password, keyring ") + c.name).c_str(),
                                  c.freeze, c.release, [&](std::atomic<int>&) { desk.type(c.typed); }));
        const auto answered = [&] {
            const QString problem = desk.problem();
            return c.problem.isEmpty() ? problem.isEmpty() && desk.model()->passwordStored()
                                       : problem.startsWith(c.problem);
        };
        EXPECT_TRUE(test::spinUntil(answered, 30000)) << desk.problem().toStdString();
        if (c.noDialog) EXPECT_EQ(prompter.prompts(), dialogs);
        EXPECT_EQ(desk.placeholder().toStdString(), c.problem.isEmpty() ? "Password stored" : "Password");
        if (!c.problem.isEmpty() && c.answeredPicture) desk.screenshot(c.answeredPicture);
        unlock();
        EXPECT_EQ(desk.stored(), c.stored);
        if (!c.problem.isEmpty()) continue;
        // Shown again, the emptied field says that a password is stored.
        ASSERT_TRUE(desk.select(kLink) && desk.select(kScene));
        EXPECT_TRUE(test::spinUntil([&] { return desk.placeholder() == "Password stored"; }));
        EXPECT_TRUE(desk.problem().isEmpty()) << desk.problem().toStdString();
        if (c.answeredPicture) desk.screenshot(c.answeredPicture);
        ASSERT_TRUE(desk.focusPassword());
    }
}

// Opens a scene key's editor and types `text` into the password field while the keyring is locked: the field
// says it is not stored yet.
void typeWhileLocked(StudioDesk& desk, std::string_view text) {
    ASSERT_TRUE(desk.openSceneKey());
    desk.type(text);
    ASSERT_TRUE(test::spinUntil(
        [&] {
            return desk.problem().startsWith("The password is not stored yet: the Login keyring is locked.");
        },
        30000))
        << desk.problem().toStdString();
}

// The login keyring locked, as at a start before the login unlocks it: the password typed asks nobody and
// waits, the field saying so with Unlock… beside it. That Unlock brings up the keyring's own dialog, once;
// answered, the password typed is stored, and the field says so.
TEST(StudioPasswordKeyringTest, TheFieldsUnlockOpensTheKeyringAndStoresThePasswordTyped) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::ScopedTemporaryDirectory home;
    StudioDesk desk(home.path());
    ASSERT_NO_FATAL_FAILURE(typeWhileLocked(desk, "waiting"));
    EXPECT_EQ(prompter.prompts(), 0) << "a commit asks nobody";
    desk.screenshot("studio-password-waits-for-unlock");

    ASSERT_TRUE(desk.clickUnlock());
    EXPECT_TRUE(test::spinUntil([&] { return desk.model()->passwordStored(); }, 30000))
        << desk.problem().toStdString();
    EXPECT_EQ(prompter.prompts(), 1) << "the keyring's own dialog, once";
    EXPECT_EQ(desk.placeholder().toStdString(), "Password stored");
    EXPECT_TRUE(desk.problem().isEmpty()) << desk.problem().toStdString();
    EXPECT_EQ(StudioDesk::stored(), Texts{"waiting"});
    desk.screenshot("studio-password-stored-after-unlock");
}

// A password typed while the keyring is locked is stored once the keyring opens, whichever way it opens: by a
// login's unlock (no dialog, no word to Velto but the keyring's own signal) or by the panel's Unlock.
void storedOnceOpenedElsewhere(bool byThePanel) {
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::ScopedTemporaryDirectory home;
    StudioDesk desk(home.path());
    ASSERT_NO_FATAL_FAILURE(typeWhileLocked(desk, "typedwhilelocked"));

    if (byThePanel)
        desk.app->server()->keys().open();
    else
        ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
    EXPECT_TRUE(test::spinUntil([&] { return desk.model()->passwordStored(); }, 15000))
        << desk.problem().toStdString();
    EXPECT_EQ(StudioDesk::stored(), Texts{"typedwhilelocked"});
    EXPECT_TRUE(desk.problem().isEmpty()) << desk.problem().toStdString();
    desk.screenshot(byThePanel ? "studio-password-stored-after-panel-unlock"
                               : "studio-password-stored-after-login-unlock");
}

TEST(StudioPasswordKeyringTest, APasswordTypedWhileLockedIsStoredOnceALoginUnlocksTheKeyring) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    storedOnceOpenedElsewhere(false);
}

TEST(StudioPasswordKeyringTest, APasswordTypedWhileLockedIsStoredOnceThePanelsUnlockOpensTheKeyring) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    storedOnceOpenedElsewhere(true);
}

// A quit while the password waits on a keyring that does not answer (its daemon stopped) ends without
// waiting for the keyring: the write is cut short and nothing is stored.
TEST(StudioPasswordKeyringTest, QuittingWhileThePasswordWaitsOnTheKeyringWaitsForNoAnswer) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    test::ScopedTemporaryDirectory home;
    StudioDesk desk(home.path());
    ASSERT_TRUE(desk.openSceneKey());
    ASSERT_TRUE(test::spinUntil([&] { return desk.placeholder() == "Password"; }));
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);

    // A keyring that answers again 20 s later, so that a quit that waits for it ends all the same.
    std::mutex mutex;
    std::condition_variable changed;
    bool quitEnded = false, answered = false;
    // Owner: this test, which joins it once the quit has ended.
    std::thread later([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 20s, [&] { return quitEnded; })) return;
        answered = true;
        ::kill(keyring, SIGCONT);
    });
    desk.type("secret");
    // The keys taken in, and the write under way.
    test::spin(500);
    const std::weak_ptr<VeltoServer> hub = desk.app->server();
    const auto quitting = std::chrono::steady_clock::now();
    desk.quit();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitting);
    std::fprintf(stderr, "[ quit ] with the password waiting on the keyring: %lld ms\n",
                 (long long)took.count());
    {
        std::lock_guard lock(mutex);
        quitEnded = true;
        changed.notify_all();
        EXPECT_FALSE(answered) << "the quit waited for the keyring to answer";
    }
    later.join();
    EXPECT_TRUE(hub.expired());
    ::kill(keyring, SIGCONT);
    EXPECT_EQ(StudioDesk::stored(), Texts{});
}

} // namespace
} // namespace velto
