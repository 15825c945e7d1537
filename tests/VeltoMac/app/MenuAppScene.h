#pragma once

// For the tests of quitting while a deck press waits on another application: the menu tests' small Qt
// application on a private accessibility bus, known to the desktop by an entry of its own; a deck whose key
// for it presses one of its menu items; and a watch on the accessibility bus that tells when a menu walk has
// reached the application. The application can be frozen (SIGSTOP), as one that has stopped answering.

#include "tests/support/PrivateAccessibilityBus.h"

#include <QByteArray>
#include <QProcess>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace velto {
class UserDefaults;
} // namespace velto

namespace velto::test {

class MenuAppScene {
public:
    // Starts the accessibility bus (its launcher on `sessionAddress`, on a private session bus when empty),
    // puts the application's entry in `dataHome`/applications and starts it on `displayName`, then waits
    // (bounded) until its menu bar can be read. This process reads menus on that bus from then on.
    MenuAppScene(const std::string& displayName, const std::filesystem::path& dataHome,
                 const std::string& sessionAddress = {});
    // Lets the application go on, then stops it.
    ~MenuAppScene();
    MenuAppScene(const MenuAppScene&) = delete;
    MenuAppScene& operator=(const MenuAppScene&) = delete;

    // Empty while the scene is up; why it is not otherwise.
    const std::string& failure() const { return failure_; }
    const PrivateAccessibilityBus& buses() const { return buses_; }

    // A custom deck whose first key is the application, a tap on it pressing File, New Tab.
    void bindMenuKey(UserDefaults& defaults) const;
    // Stops the application (it answers nothing more) and watches for calls made to it from then on.
    void freeze();
    void thaw();
    // Runs Qt's event loop until a call has been made to the frozen application, for at most `milliseconds`.
    bool waitForWalk(int milliseconds);

private:
    PrivateAccessibilityBus buses_;
    std::filesystem::path desktopFile_;
    // The application's name on the accessibility bus.
    std::string busName_;
    pid_t app_ = -1;
    QProcess monitor_;
    QByteArray seen_;
    bool frozen_ = false;
    std::string failure_;
};

} // namespace velto::test
