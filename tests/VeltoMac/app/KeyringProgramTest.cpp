// The real program with a real keyring, as its users run it: started as a session starts it (its keys in the
// user's keyring: KeePassXC's with several databases, or GNOME Keyring's), its panel pressed through the
// accessibility bus as a screen reader's user presses it, its Connection tab read there, and a real
// velto-phone pairing and dialling over loopback. KeePassXC moves its default keyring to whichever database's
// tab it shows, a locked one that is not even open to the Secret Service included.

#include "VeltoMacKit/deck/DeckLayout.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/VeltoMac/app/AccessibleControls.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/DialogDesk.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/PrivateKeePassXC.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestBusCalls.h"
#include "tests/support/XTestKeyboard.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros break Qt's and gtest's headers, so its key names come last.
#include <X11/keysym.h>

namespace velto {
namespace {

using test::KeePassXCDesk;

// The program as a session starts it, on the test's display and the keyring's private bus, its settings and
// files in a folder of the test's and its paired phones in the keyring; the phones' key files beside them.
class KeyringProgram {
public:
    explicit KeyringProgram(const std::filesystem::path& home)
        : home_(home) {}
    ~KeyringProgram() { stop(); }

    // Starts it with `more` arguments and waits until it listens; whether it does.
    bool start(QStringList more = {}) {
        std::filesystem::create_directories(home_ / "runtime");
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
        std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::remove(ready());
        std::ofstream(home_ / "lsan.supp")
            << test::kQtLeakSuppressions
            << "leak:secret_item_new_for_dbus_path\nleak:_secret_prompt_instance\n";
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LSAN_OPTIONS",
                           QString::fromStdString("suppressions=" + (home_ / "lsan.supp").string()));
        environment.insert("DISPLAY", QString::fromStdString(test::appDisplay()));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(test::privateBusAddress()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home_ / "data").string()));
        environment.insert("XDG_STATE_HOME", QString::fromStdString((home_ / "state").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home_ / "runtime").string()));
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        environment.remove("AT_SPI_BUS_ADDRESS");
        program_.setProcessEnvironment(environment);
        log_ += "---- start\n";
        program_.start(VELTO_APP_PROGRAM,
                       QStringList{"--print-log", "--ready-file", QString::fromStdString(ready().string()),
                                   "--pairing-code-file", QString::fromStdString(code().string())} +
                           more);
        return test::waitForReadyFile(program_, ready());
    }
    // Ends it as a logout does; its exit status.
    int stop() {
        if (program_.state() == QProcess::NotRunning) return program_.exitCode();
        program_.terminate();
        if (!program_.waitForFinished(30000)) program_.kill();
        program_.waitForFinished(10000);
        gather();
        return program_.exitCode();
    }
    // Whether it has printed a line holding `text` (waiting at most `milliseconds`).
    bool logged(const std::string& text, int milliseconds = 30000) {
        return test::spinUntil(
            [&] {
                gather();
                return log_.find(text) != std::string::npos;
            },
            milliseconds);
    }
    const std::string& log() {
        gather();
        return log_;
    }
    pid_t pid() const { return pid_t(program_.processId()); }
    bool running() const { return program_.state() != QProcess::NotRunning; }
    // Whether it ends by itself (waiting at most a minute).
    bool ended() { return program_.waitForFinished(60000); }

    // Has velto-phone pair with the code the program shows, giving itself `phoneName` where given; its exit
    // code and what it said.
    std::pair<int, std::string> pair(const std::string& name, const std::string& phoneName = {}) {
        if (!test::spinUntil([&] { return std::filesystem::exists(code()); }, 60000))
            return {-1, "no code shown"};
        auto values = test::readyValues(ready());
        QProcess phone;
        QStringList arguments{"pair",
                              "--host",
                              "127.0.0.1",
                              "--port",
                              QString::fromStdString(values["control-port"]),
                              "--desktop-id",
                              QString::fromStdString(values["device-id"]),
                              "--code-file",
                              QString::fromStdString(code().string()),
                              "--key-file",
                              keyFile(name)};
        if (!phoneName.empty()) arguments << "--name" << QString::fromStdString(phoneName);
        phone.start(VELTO_PHONE_PROGRAM, arguments);
        phone.waitForStarted(10000);
        test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 90000);
        return {phone.exitCode(),
                (phone.readAllStandardOutput() + phone.readAllStandardError()).toStdString()};
    }
    // Has the paired velto-phone dial and stay a second; what it said.
    std::string dial(const std::string& name) { return test::dialOnce(ready(), keyFile(name)); }

private:
    std::filesystem::path ready() const { return home_ / "ready"; }
    std::filesystem::path code() const { return home_ / "code"; }
    QString keyFile(const std::string& name) const {
        return QString::fromStdString((home_ / (name + ".key")).string());
    }
    void gather() { log_ += program_.readAllStandardOutput().toStdString(); }

    std::filesystem::path home_;
    QProcess program_;
    std::string log_;
};

// The accessibility bus of the test's own that the program is read and pressed through, as a screen
// reader's user does.
struct ReaderBus {
    test::PrivateAccessibilityBus buses{test::appDisplay(), test::privateBusAddress()};
    test::ScopedEnv address{"AT_SPI_BUS_ADDRESS", buses.accessibilityAddress()};
};

// The screen the program shows on, for a person to look at.
void picture(const std::string& name) {
    static const test::ScopedEnv display("VELTO_PROGRAM_TEST_DISPLAY", test::appDisplay());
    test::DialogDesk desk("VELTO_PROGRAM_TEST_DISPLAY");
    test::spin(1500);
    const char* dir = std::getenv("VELTO_SCREENSHOT_DIR");
    const std::string folder = dir ? dir : "/tmp/velto-screenshots";
    std::filesystem::create_directories(folder);
    desk.photograph("", folder + "/" + name + ".png");
}

// Phones paired in the database that is open and exposed; then a second database, locked and not open to the
// Secret Service, shown in KeePassXC's tab (its default keyring now): Pair... in the panel pairs a phone and
// keeps it beside the others, in that run and the next, and every phone connects.
TEST(KeePassXCProgramTest, PairBesideALockedHiddenDatabaseShownKeepsThePairingWithThePhones) {
    VELTO_BESIDE_KEEPASSXC();
    VELTO_REQUIRE_DISPLAY();
    const ReaderBus reader;
    ASSERT_TRUE(reader.buses.isRunning()) << reader.buses.failure();
    test::ScopedTemporaryDirectory home;
    KeyringProgram velto(home.path());
    ASSERT_TRUE(velto.start()) << velto.log();
    test::AccessibleControls controls(velto.pid());
    picture("keepassxc-program-start");

    ASSERT_TRUE(controls.press("Pair\u2026")) << velto.log();
    auto [status, said] = velto.pair("first");
    EXPECT_EQ(status, 0) << said << velto.log();
    EXPECT_TRUE(velto.logged("paired with ")) << velto.log();

    ASSERT_TRUE(KeePassXCDesk::openSecondLocked());
    ASSERT_TRUE(test::spinUntil([] { return KeePassXCDesk::locked() == true; }, 20000));
    picture("keepassxc-program-second-locked");
    ASSERT_TRUE(controls.press("Pair\u2026")) << velto.log();
    std::tie(status, said) = velto.pair("second");
    EXPECT_EQ(status, 0) << said << velto.log();
    test::spin(2000);
    picture("keepassxc-program-second-paired");
    EXPECT_EQ(velto.log().find("PAIRING NOT SAVED"), std::string::npos) << velto.log();
    EXPECT_EQ(velto.stop(), 0);

    ASSERT_TRUE(velto.start()) << velto.log();
    test::AccessibleControls again(velto.pid());
    test::spin(3000);
    picture("keepassxc-program-restart");
    ASSERT_TRUE(again.press("Pair\u2026")) << velto.log();
    std::tie(status, said) = velto.pair("third");
    EXPECT_EQ(status, 0) << said << velto.log();
    test::spin(2000);
    picture("keepassxc-program-third-paired");
    EXPECT_EQ(velto.log().find("PAIRING NOT SAVED"), std::string::npos) << velto.log();
}

// Whether the program's windows read `text` anywhere (a screen reader's reading), waiting at most
// `milliseconds`.
bool reads(test::AccessibleControls& controls, const std::string& text, int milliseconds = 30000) {
    return test::spinUntil(
        [&] {
            const auto texts = controls.texts();
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& each) { return each.find(text) != std::string::npos; });
        },
        milliseconds);
}

// The program beside KeePassXC with its Connection tab open, read as a screen reader reads it, and a phone
// ("first") paired through the panel's Pair... into the test's database.
struct PairedBesideKeePassXC {
    const ReaderBus reader{};
    test::ScopedTemporaryDirectory home;
    const std::filesystem::path panel = home.path() / "panel.png";
    KeyringProgram velto{home.path()};
    std::optional<test::AccessibleControls> controls;

    void start() {
        ASSERT_TRUE(reader.buses.isRunning()) << reader.buses.failure();
        ASSERT_TRUE(velto.start(
            {"--open-settings", "connection", "--panel-screenshot", QString::fromStdString(panel.string())}))
            << velto.log();
        controls.emplace(velto.pid());
        ASSERT_TRUE(controls->press("Pair\u2026")) << velto.log();
        const auto [status, said] = velto.pair("first");
        ASSERT_EQ(status, 0) << said << velto.log();
        ASSERT_TRUE(velto.logged("paired with ")) << velto.log();
    }
    // The screen (the Connection tab) and the panel, for a person to look at.
    void pictures(const std::string& name) {
        test::spin(2000);
        picture(name);
        const char* dir = std::getenv("VELTO_SCREENSHOT_DIR");
        const std::filesystem::path folder = dir ? dir : "/tmp/velto-screenshots";
        std::filesystem::copy_file(panel, folder / (name + "-panel.png"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

const std::string kClosed = std::string("The paired phones are in the ") +
                            test::PrivateKeePassXC::databaseName +
                            " keyring, which is closed - open it in KeePassXC.";
// Beside an open database of the same name, each is named by its file too.
const std::string kClosedBesideNamesake =
    std::string("The paired phones are in the ") + test::PrivateKeePassXC::databaseName + " keyring (" +
    test::PrivateKeePassXC::databaseFile + ".kdbx), which is closed - open it in KeePassXC.";

// The phones' database in KeePassXC as a user leaves it, and what the panel and the Connection tab say of it
// (both looked at, and read as a screen reader reads them): closed while another is open and exposed, the
// phones are said to be in it by its name, and the phone read before still connects; open again, nothing is
// said.
TEST(KeePassXCProgramTest, ThePanelAndConnectionTabSayWhereThePhonesAre) {
    VELTO_BESIDE_KEEPASSXC();
    VELTO_REQUIRE_DISPLAY();
    PairedBesideKeePassXC program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    auto& velto = program.velto;
    auto& controls = *program.controls;

    struct State {
        const char* name;
        std::function<bool()> make;
        // What the card and the tab say; none: nothing about the keyring.
        const char* said;
    };
    const State states[] = {
        {"phones-open", [] { return true; }, nullptr},
        {"phones-closed-other-open",
         [] { return KeePassXCDesk::closeAll() && KeePassXCDesk::openSecond(true, true); }, kClosed.c_str()},
        {"phones-open-again", [] { return KeePassXCDesk::reopen(); }, nullptr},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        ASSERT_TRUE(state.make());
        if (state.said) {
            EXPECT_TRUE(reads(controls, state.said)) << velto.log();
        } else {
            EXPECT_TRUE(
                test::spinUntil([&] { return !reads(controls, "Paired phones cannot be read", 0); }, 30000))
                << velto.log();
        }
        program.pictures(std::string("keepassxc-states-") + state.name);
        const auto dialled = velto.dial("first");
        EXPECT_NE(dialled.find("connected to "), std::string::npos) << dialled;
        EXPECT_EQ(dialled.find("unknownPeer"), std::string::npos) << dialled;
    }
}

// The database that keeps the phones as a user may leave it, in the real program (panel and Connection tab
// looked at, and read as a screen reader reads them): locked, it is said locked by the name it has open
// (KeePassXC labels it with its file's name then), and Unlock... is offered; closed while a database of the
// same name is open, the phones are said to be in it, each database named by its file, never taken for none;
// a phone forgotten in the Connection tab meanwhile is refused, after the database opens too; the database
// deleted, the card offers to pair into the open one instead, asks first, and then Pair... keeps the new
// phone there.
TEST(KeePassXCProgramTest, ADatabaseClosedBesideANamesakeOrGoneIsFollowedByThePanelAndTheTab) {
    VELTO_BESIDE_KEEPASSXC();
    VELTO_REQUIRE_DISPLAY();
    PairedBesideKeePassXC program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    auto& velto = program.velto;
    auto& controls = *program.controls;

    ASSERT_TRUE(KeePassXCDesk::lock());
    EXPECT_TRUE(reads(controls, std::string("The ") + test::PrivateKeePassXC::databaseName +
                                    " keyring is locked - the paired phones in it cannot be read"))
        << velto.log();
    EXPECT_TRUE(reads(controls, "Unlock\u2026")) << velto.log();
    program.pictures("keepassxc-holder-locked");

    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true, test::PrivateKeePassXC::databaseName));
    EXPECT_TRUE(reads(controls, kClosedBesideNamesake)) << velto.log();
    EXPECT_TRUE(reads(controls, "The paired phones\u2019 keyring is closed")) << velto.log();
    EXPECT_TRUE(reads(controls, std::string("Pair into the open ") + test::PrivateKeePassXC::databaseName +
                                    " keyring (second.kdbx) instead\u2026"))
        << velto.log();
    program.pictures("keepassxc-holder-namesake-open");

    // Forgotten in the Connection tab while its database is closed: refused now, and once it is open.
    ASSERT_TRUE(controls.press("Forget velto-phone")) << velto.log();
    test::spin(1000);
    program.pictures("keepassxc-holder-forgot-while-closed");
    auto dialled = velto.dial("first");
    EXPECT_EQ(dialled.find("connected to "), std::string::npos) << dialled;
    ASSERT_TRUE(KeePassXCDesk::reopen());
    EXPECT_TRUE(test::spinUntil([&] { return !reads(controls, kClosedBesideNamesake, 0); }, 30000))
        << velto.log();
    program.pictures("keepassxc-holder-forgot-then-opened");
    dialled = velto.dial("first");
    EXPECT_EQ(dialled.find("connected to "), std::string::npos)
        << "forgotten, and trusted again: " << dialled;

    // Paired again, then its database deleted: given up for the open one after asking.
    ASSERT_TRUE(controls.press("Pair\u2026")) << velto.log();
    auto [status, said] = velto.pair("second");
    ASSERT_EQ(status, 0) << said << velto.log();
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(std::filesystem::remove(KeePassXCDesk::databasePath()));
    ASSERT_TRUE(KeePassXCDesk::openSecond(true, true));
    EXPECT_TRUE(reads(controls, kClosed)) << velto.log();
    const std::string instead = "Pair into the Second keyring instead\u2026";
    EXPECT_TRUE(reads(controls, instead)) << velto.log();
    program.pictures("keepassxc-holder-gone");
    ASSERT_TRUE(controls.press(instead)) << velto.log();
    EXPECT_TRUE(reads(controls, "Stop waiting for it?")) << velto.log();
    EXPECT_TRUE(reads(controls, "The paired phones\u2019 keyring is closed")) << velto.log();
    program.pictures("keepassxc-holder-gone-asking");
    ASSERT_TRUE(controls.press("Stop Waiting")) << velto.log();
    EXPECT_TRUE(test::spinUntil([&] { return !reads(controls, kClosed, 0); }, 30000)) << velto.log();
    ASSERT_TRUE(controls.press("Pair\u2026")) << velto.log();
    std::tie(status, said) = velto.pair("third");
    EXPECT_EQ(status, 0) << said << velto.log();
    EXPECT_TRUE(velto.logged("kept in the Second keyring")) << velto.log();
    program.pictures("keepassxc-holder-gone-paired-instead");
    dialled = velto.dial("third");
    EXPECT_NE(dialled.find("connected to "), std::string::npos) << dialled;
}

// A phone forgotten in the Connection tab while only a copy of its database is open (the copy carries Velto's
// mark as the original does), then the original opened alone: the phone is refused, its row does not come
// back, and neither the panel nor the tab says a phone's key is missing (panel and tab looked at in each
// state).
TEST(KeePassXCProgramTest, APhoneForgottenThroughACopyOfItsDatabaseStaysForgotten) {
    VELTO_BESIDE_KEEPASSXC();
    VELTO_REQUIRE_DISPLAY();
    PairedBesideKeePassXC program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    auto& velto = program.velto;
    auto& controls = *program.controls;

    // Copied once KeePassXC has saved the phone's entry and Velto's mark to its file.
    ASSERT_TRUE(test::spinUntil(
        [] {
            const auto xml = KeePassXCDesk::saved();
            return xml.find("velto-phone") != std::string::npos && xml.find("kept here") != std::string::npos;
        },
        30000));
    const std::string copy = KeePassXCDesk::copyDatabase("velto-copy");
    ASSERT_FALSE(copy.empty());
    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::openDatabase(copy));
    // Taken for the phones' database: nothing is said closed.
    ASSERT_TRUE(test::spinUntil([&] { return !reads(controls, kClosed, 0); }, 30000)) << velto.log();
    ASSERT_TRUE(reads(controls, "Forget velto-phone")) << velto.log();
    ASSERT_TRUE(controls.press("Forget velto-phone")) << velto.log();
    EXPECT_TRUE(test::spinUntil([&] { return !reads(controls, "Forget velto-phone", 0); }, 30000))
        << velto.log();
    program.pictures("keepassxc-forgot-in-copy");

    ASSERT_TRUE(KeePassXCDesk::closeAll());
    ASSERT_TRUE(KeePassXCDesk::reopen());
    test::spin(3000);
    program.pictures("keepassxc-forgot-in-copy-original-open");
    EXPECT_FALSE(reads(controls, "Forget velto-phone", 0)) << "the forgotten phone is listed again";
    EXPECT_FALSE(reads(controls, "no longer where Velto keeps", 0)) << velto.log();
    const auto dialled = velto.dial("first");
    EXPECT_EQ(dialled.find("connected to "), std::string::npos)
        << "forgotten, and trusted again: " << dialled;
}

// The Connection tab's words for a phone paired at `when`, as its row tells it from another of its name.
std::string pairedOn(std::time_t when) {
    std::tm local{};
    char text[64];
    localtime_r(&when, &local);
    std::strftime(text, sizeof text, "paired %-d %b %Y, %H:%M", &local);
    return text;
}

// Waits (at most 70 s) until a minute after `after`'s has begun, a few seconds ago at most: a pairing made
// then is made in it.
std::time_t startOfAMinute(std::time_t after = 0) {
    test::spinUntil(
        [&] {
            const std::time_t now = std::time(nullptr);
            return now / 60 > after / 60 && now % 60 < 5;
        },
        70000);
    return std::time(nullptr);
}

// Two phones of one name, one of them paired again a minute later (its key file keeps its identifier): each
// row of the Connection tab tells them apart by the day and minute of its last pairing, as the hub saved it,
// after the keys are read again at the session's end, and after a restart. A third, paired again under a new
// name, is shown by that name then too.
TEST(KeyringProgramTest, ARowSaysThePhonesLastPairingAfterEveryReadOfTheKeys) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const ReaderBus reader;
    ASSERT_TRUE(reader.buses.isRunning()) << reader.buses.failure();
    test::ScopedTemporaryDirectory home;
    KeyringProgram velto(home.path());
    ASSERT_TRUE(velto.start({"--open-settings", "connection"})) << velto.log();
    test::AccessibleControls controls(velto.pid());
    const auto paired = [&](const std::string& name, int times, const std::string& phoneName = {}) {
        if (!controls.press("Pair\u2026")) return false;
        const auto [status, said] = velto.pair(name, phoneName);
        EXPECT_EQ(status, 0) << said;
        return test::spinUntil(
            [&] {
                const auto& log = velto.log();
                int count = 0;
                for (auto at = log.find("paired with "); at != std::string::npos;
                     at = log.find("paired with ", at + 1))
                    ++count;
                return count >= times && log.rfind("serving ") != std::string::npos;
            },
            30000);
    };
    const std::time_t first = startOfAMinute();
    ASSERT_TRUE(paired("first", 1)) << velto.log();
    ASSERT_TRUE(paired("second", 2)) << velto.log();
    ASSERT_TRUE(paired("third", 3, "Work phone")) << velto.log();
    const std::time_t again = startOfAMinute(first);
    ASSERT_NE(pairedOn(first), pairedOn(again));
    ASSERT_TRUE(paired("first", 4)) << velto.log();
    ASSERT_TRUE(paired("third", 5, "Anna's phone")) << velto.log();
    // The session's end reads the keys again.
    ASSERT_TRUE(velto.logged("session ended")) << velto.log();
    test::spin(3000);
    EXPECT_TRUE(reads(controls, pairedOn(again))) << "the pairing again is not said after the read";
    EXPECT_TRUE(reads(controls, pairedOn(first)));
    EXPECT_TRUE(reads(controls, "Anna's phone")) << "the new name is not said after the read";
    EXPECT_FALSE(reads(controls, "Work phone", 0)) << "the old name is still said after the read";
    picture("keyring-program-paired-again");
    ASSERT_EQ(velto.stop(), 0);

    ASSERT_TRUE(velto.start({"--open-settings", "connection"})) << velto.log();
    test::AccessibleControls restarted(velto.pid());
    EXPECT_TRUE(reads(restarted, pairedOn(again))) << "the pairing again is not said after a restart";
    EXPECT_TRUE(reads(restarted, pairedOn(first)));
    EXPECT_TRUE(reads(restarted, "Anna's phone")) << "the new name is not said after a restart";
    EXPECT_FALSE(reads(restarted, "Work phone", 0)) << "the old name is still said after a restart";
}

// A forget while the login keyring is locked brings up its unlock dialog; cancelled there, the phone stays
// paired, and the Connection tab says so beside it, not the log alone.
TEST(KeyringProgramTest, AForgetWhoseUnlockIsCancelledIsSaidInTheConnectionTab) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const ReaderBus reader;
    ASSERT_TRUE(reader.buses.isRunning()) << reader.buses.failure();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::cancel);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    KeyringProgram velto(home.path());
    ASSERT_TRUE(velto.start({"--open-settings", "connection"})) << velto.log();
    test::AccessibleControls controls(velto.pid());
    ASSERT_TRUE(controls.press("Pair\u2026")) << velto.log();
    const auto [status, said] = velto.pair("first");
    ASSERT_EQ(status, 0) << said << velto.log();
    ASSERT_TRUE(velto.logged("paired with ")) << velto.log();

    ASSERT_TRUE(test::KeyringPrompter::lock());
    ASSERT_TRUE(reads(controls, "Unlock\u2026")) << velto.log();
    ASSERT_TRUE(controls.press("Forget velto-phone")) << velto.log();
    ASSERT_TRUE(velto.logged("could not forget velto-phone")) << velto.log();
    EXPECT_TRUE(reads(controls, "velto-phone could not be forgotten: its keyring stayed locked", 10000))
        << velto.log();
    EXPECT_TRUE(reads(controls, "Forget velto-phone", 0)) << "the phone's row went";
    picture("keyring-program-forget-cancelled");
    EXPECT_GE(prompter.prompts(), 1);
    const auto dialled = velto.dial("first");
    EXPECT_NE(dialled.find("connected to "), std::string::npos) << dialled;
}

// The program's deck has a scene key, as a user who set up OBS has it.
void plantSceneKey(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "config" / "velto");
    std::filesystem::permissions(home / "config", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home / "config" / "velto", std::filesystem::perms::owner_all);
    DeckOperation scene;
    scene.kind = DeckOperation::Kind::obsScene;
    scene.value = "Intro";
    JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), home / "config" / "velto");
    defaults.set("com.velto.mac.deckLayout",
                 UserDefaults::Value(DeckLayout(DeckSource::custom, {DeckEntry::actionKey(0, scene)}, 1)));
    defaults.flush();
}

// How the user ends the program with the password waiting: the panel's Quit, or a logout's SIGTERM.
enum class Ending { quit, logout };

// The OBS password typed into the scene key's editor while the login keyring is locked waits to be stored.
// The panel's Quit then asks first, and Cancel keeps Velto running with the password; Quit Without Storing,
// or a logout, where nothing can ask, ends Velto in order, and its log says that the password was not stored
// and what to do.
TEST(KeyringProgramTest, AQuitWithATypedPasswordWaitingOnTheKeyringSaysItIsDropped) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const ReaderBus reader;
    ASSERT_TRUE(reader.buses.isRunning()) << reader.buses.failure();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::XTestKeyboard keyboard(test::appDisplay());
    const char* dropped = "the OBS password typed while its keyring was locked was not stored - Velto quit "
                          "without it: type it again in the scene key's editor once the keyring is unlocked";
    for (const Ending ending : {Ending::logout, Ending::quit}) {
        SCOPED_TRACE(ending == Ending::quit ? "the panel's Quit" : "a logout");
        test::ScopedTemporaryDirectory home;
        plantSceneKey(home.path());
        KeyringProgram velto(home.path());
        ASSERT_TRUE(velto.start({"--open-settings", "deck"})) << velto.log();
        test::AccessibleControls controls(velto.pid());
        ASSERT_TRUE(controls.press("Intro")) << "no scene key on the deck";
        const auto field = controls.extents("Password");
        ASSERT_TRUE(field) << "no password field";
        keyboard.click((*field)[0] + (*field)[2] / 2, (*field)[1] + (*field)[3] / 2);
        test::spin(300);
        keyboard.type("typedwhilelocked");
        keyboard.chord({}, XK_Return);
        ASSERT_TRUE(reads(controls, "The password is not stored yet: the Login keyring is locked."));
        picture("keyring-program-password-waits");

        if (ending == Ending::logout) {
            EXPECT_EQ(velto.stop(), 0);
            EXPECT_TRUE(velto.logged(dropped)) << velto.log();
            continue;
        }
        ASSERT_TRUE(controls.press("Quit Velto"));
        EXPECT_TRUE(reads(controls, "Quit and lose the OBS password you typed?")) << "the Quit asked nothing";
        picture("keyring-program-quit-asks");
        ASSERT_TRUE(controls.press("Cancel"));
        test::spin(2000);
        ASSERT_TRUE(velto.running()) << velto.log();
        EXPECT_FALSE(velto.logged(dropped, 0));

        ASSERT_TRUE(controls.press("Quit Velto"));
        ASSERT_TRUE(controls.press("Quit Without Storing"));
        EXPECT_TRUE(velto.ended());
        EXPECT_EQ(velto.stop(), 0);
        EXPECT_TRUE(velto.logged(dropped)) << velto.log();
    }
    EXPECT_EQ(prompter.prompts(), 0);
}

} // namespace
} // namespace velto
