#pragma once

// Runs a test against a real KeePassXC serving the Secret Service, without touching the user's: the test
// program starts itself again for that one test, with a private session bus (no service files, so nothing
// else is started on demand for the name), a private X server, and KeePassXC on both, its configuration and
// database in a temporary home. The database is made with keepassxc-cli from XML, its root group exposed to
// the Secret Service (or none, asked for), and opened with a throwaway password; KeePassXC's other settings
// are its defaults, so it asks the user's leave for items another process made, and unlocks its database
// before a search of every keyring. In the child, KeePassXCDesk shows what KeePassXC has on screen and
// answers its dialogs as a user does, with key presses through XTest.

#include "tests/support/DialogDesk.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

class PrivateKeePassXC {
public:
    enum class Outcome { inside, passed, failed, unavailable };
    // Letters and digits only: typed into KeePassXC's unlock dialog key by key.
    static constexpr const char* password = "veltotest1";
    // The database's name, which KeePassXC gives its keyring as the label while it is open; a locked one
    // is labelled with its file's name.
    static constexpr const char* databaseName = "Velto test";
    static constexpr const char* databaseFile = "velto";

    struct Options {
        // Whether the database exposes a group to the Secret Service.
        bool exposed = true;
        // KeePassXC is not started before the test: the test starts it when it says, with startService(),
        // as a login that starts it after Velto does.
        bool startLater = false;
        // Whether KeePassXC must still run when the test ends, and end well when it is then asked to quit:
        // a test that fails otherwise, with how it ended (a crash's signal).
        bool mustSurvive = false;
        // Whether KeePassXC's windows can be read through AT-SPI (an accessibility bus beside the session
        // bus), as a screen reader reads them: for what no bus call of KeePassXC's tells (its settings'
        // list of connected applications).
        bool accessible = false;
    };

    // True in the child that runs beside KeePassXC.
    static bool inside();
    // From the parent: runs the current test in the child and reports how it went; `output` gets its log.
    static Outcome runCurrentTest(std::string& output, Options options);

    // In the child: starts KeePassXC on the test's bus and display with its database, and waits (bounded)
    // until it serves the Secret Service with the database open; whether it does. Again after stopService(),
    // a restart. Started with Options::startLater, the child has no KeePassXC until this is called.
    static bool startService();
    // In the child: quits the KeePassXC startService() started, as a user's quit does, and waits until its
    // name has left the bus; whether there was one.
    static bool stopService();
};

// What KeePassXC shows and asks, answered as a user does; in the child.
class KeePassXCDesk : public DialogDesk {
public:
    KeePassXCDesk();

    // KeePassXC's Access Request, answered with one of its buttons; "Allow Selected" with or without its
    // Remember box ticked (it is ticked when the dialog comes up). Whether there was one.
    enum class Access { allowSelected, allowSelectedOnce, denyAllAndFuture };
    bool answerAccess(Access access, int milliseconds = 20000);
    // A row of KeePassXC's list of the applications connected to its Secret Service (Settings, Secret Service
    // Integration, Authorization): one a bus connection.
    struct ConnectedApplication {
        std::string program;
        std::string pid;
        // The connection's unique name on the bus.
        std::string address;
        // Where the row's Disconnect button is, on the screen.
        int x = 0;
        int y = 0;
    };
    // KeePassXC's settings opened as a user opens them (the toolbar's Settings, then Secret Service
    // Integration, then its Authorization tab), and that list read as a screen reader reads it (the
    // harness's `accessible`). None when the page could not be reached.
    std::optional<std::vector<ConnectedApplication>> connectedApplications();
    // Clicks Disconnect in the application's row, as a user does, and waits (bounded) until the row has
    // gone; whether it went.
    bool disconnect(const ConnectedApplication& application);
    // The exposed database's keyring (collection) object path; empty when there is none.
    static std::string keyring();
    // Locks the database through the service, as its own lock button or a screen lock does: no dialog.
    static bool lock();
    // Whether its keyring is locked; none when it does not say.
    static std::optional<bool> locked();
    // Closes every database through KeePassXC's own D-Bus interface, as its Close Database does, and waits
    // (bounded) until KeePassXC shows no keyring; whether it does.
    static bool closeAll();
    // Opens the test's database again with its password, through the same interface.
    static bool reopen();
    // Makes a second database (keepassxc-cli, beside the test's, with no group exposed) and opens it in a
    // tab of its own without its password: locked, never unlocked, and the tab shown. Whether it was asked.
    static bool openSecondLocked();
    // The same, its group exposed to the Secret Service where `exposed` says, and opened with its password
    // where `unlocked` says. Its name (and its keyring's label while open) is `secondName`, its file
    // `fileName`.kdbx.
    static bool openSecond(bool exposed, bool unlocked, const std::string& name = secondName,
                           const std::string& fileName = "second");
    static constexpr const char* secondName = "Second";
    // With every database closed, moves the test database's entry of this title out of what is exposed to
    // the Secret Service (every group below the exposed one is exposed too, the Recycle Bin not), into the
    // Recycle Bin (keepassxc-cli rm), and opens the database again. Whether it was moved.
    static bool moveOutOfExposedGroup(const std::string& title);
    // With every database closed, moves the test database's entry of this title out of its Recycle Bin back
    // into the group exposed to the Secret Service, as a user's Restore does, and opens it again. Whether it
    // was moved.
    static bool restoreFromRecycleBin(const std::string& title);
    // A copy of the test database's file as it is now (a user's copy or backup), `name`.kdbx beside it; its
    // path, empty when it could not be made.
    static std::string copyDatabase(const std::string& name);
    // Opens a database file with the test's password, in a tab of its own.
    static bool openDatabase(const std::string& path);
    // The test database's file, for a test that deletes or moves it.
    static std::string databasePath();
    // An item another program made (secret-tool), as Velto's own items are once Velto has restarted.
    static bool plant(const std::string& service, const std::string& account, const std::string& label,
                      const std::string& secret);
    // The same without an account, as the studio password's item is kept.
    static bool plantAlone(const std::string& service, const std::string& label, const std::string& secret);
    // The database as KeePassXC last saved it (it saves after every change), as keepassxc-cli exports it to
    // XML: every entry with its history, the Recycle Bin's too. Empty when it could not be read.
    static std::string saved();

private:
    // Runs keepassxc-cli with these arguments (the password on its input) on the test database while every
    // database is closed, then opens it again; whether the edit took.
    static bool editClosed(const std::string& arguments);
};

} // namespace velto::test

// The first statement of a test body that must run beside a real KeePassXC: in the parent it runs the test
// again in the child and ends with the child's outcome (skipped when KeePassXC cannot be started); in the
// child it does nothing.
#define VELTO_BESIDE_KEEPASSXC(...)                                                                          \
    do {                                                                                                     \
        std::string keepassxcOutput_;                                                                        \
        switch (::velto::test::PrivateKeePassXC::runCurrentTest(                                             \
            keepassxcOutput_, ::velto::test::PrivateKeePassXC::Options{__VA_ARGS__})) {                      \
        case ::velto::test::PrivateKeePassXC::Outcome::unavailable:                                          \
            GTEST_SKIP() << keepassxcOutput_;                                                                \
        case ::velto::test::PrivateKeePassXC::Outcome::failed:                                               \
            FAIL() << keepassxcOutput_;                                                                      \
        case ::velto::test::PrivateKeePassXC::Outcome::passed:                                               \
            return;                                                                                          \
        case ::velto::test::PrivateKeePassXC::Outcome::inside:                                               \
            break;                                                                                           \
        }                                                                                                    \
    } while (false)
