#pragma once

// Runs a test against a real KWallet (kwalletd5 with its Secret Service switched on) without touching the
// user's: the test program starts itself again for that one test, with a private session bus (no service
// files, so nothing else is started on demand), a private X server for kwalletd's dialogs, and a temporary
// home holding kwalletd's configuration and wallets. The wallets are made before the test as a first login
// leaves them (each with `password`, salted as kwalletd salts it), then kwalletd is started as a Plasma login
// starts it: through the PAM hand-off that pam_kwallet5 makes (kwalletd5 --pam-login with a pipe carrying the
// key derived from the login password and kdewallet's salt, and a socket the session's environment is sent
// on), which opens kdewallet to kwalletd while its Secret Service collection still says it is locked; or, as
// an automatic login (no password to hand off), plainly, every wallet closed. In the child, KWalletDesk
// answers kwalletd's password dialog as a user does (XTest under Xvfb) and opens, closes and looks at wallets
// as the desktop's own programs do.

#include "tests/support/ChildTest.h"
#include "tests/support/DialogDesk.h"

#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class PrivateKWallet {
public:
    // Letters and digits only: typed into kwalletd's password dialog key by key. The login password too.
    static constexpr const char* password = "veltotest1";
    // The wallet a Plasma login opens, and the default one.
    static constexpr const char* loginWallet = "kdewallet";

    struct Options {
        // The wallets there before the login, each made with `password`; kdewallet among them where the login
        // is to open one.
        std::vector<std::string> wallets{loginWallet};
        // Whether the login hands its password to kwalletd (a password login with pam_kwallet5), which opens
        // kdewallet; else an automatic login, after which every wallet is closed.
        bool pamLogin = true;
        // The wallet set as the default one (the Secret Service's "default" alias); another than kdewallet
        // has the login open kdewallet as its local wallet all the same, as KWallet's settings then have it.
        std::string defaultWallet = loginWallet;
        // Whether kwalletd has its crypto plugin (QCA's OpenSSL one, libqca-qt5-2-plugins), without which it
        // opens no encrypted session; else it runs as where the package is not installed.
        bool cryptoPlugin = true;
    };

    // True in the child that runs beside kwalletd.
    static bool inside();
    // From the parent: runs the current test in the child and reports how it went; `output` gets its log.
    static ChildOutcome runCurrentTest(std::string& output, Options options);
};

// What kwalletd shows and holds, answered and changed as a user and the desktop's programs do; in the child.
class KWalletDesk : public DialogDesk {
public:
    // kwalletd's password dialog.
    static constexpr const char* dialogTitle = "KDE Wallet Service";

    KWalletDesk();

    // Waits (bounded) for kwalletd's password dialog and types the password into it, as a user does.
    bool typePassword(int milliseconds = 20000) {
        return answer(dialogTitle, PrivateKWallet::password, milliseconds);
    }
    // Waits (bounded) for kwalletd's password dialog and cancels it (Escape).
    bool cancel(int milliseconds = 20000);

    // Ends kwalletd and starts it again as the next login does (through the PAM hand-off where the test's
    // login has one), and waits (bounded) until it serves; whether it does.
    static bool login();
    // Ends kwalletd as login() does, and starts it again as a Plasma login on Wayland does: on a compositor
    // of its own (weston, headless), through the PAM hand-off where the test's login has one. Waits (bounded)
    // until it serves; whether it does.
    static bool loginOnWayland();
    // Ends that compositor, as a Plasma logout ends its own, and waits (bounded) until kwalletd has ended by
    // itself, as it then does ("The Wayland connection broke"); whether it has.
    static bool compositorGone();

    // The wallet's Secret Service collection's object path; empty when the service lists none for it.
    static std::string collection(const std::string& wallet);
    // Whether the wallet's collection says it is locked; none when it does not say.
    static std::optional<bool> locked(const std::string& wallet);
    // Whether kwalletd has the wallet open (org.kde.KWallet.isOpen), whatever its collection says.
    static bool walletOpen(const std::string& wallet);
    // Opens the wallet with the key derived from `password`, as the PAM hand-off does: no dialog. Whether it
    // opened.
    static bool open(const std::string& wallet);
    // Closes the wallet for every program, as KWallet Manager's Close does; whether it was asked.
    static bool close(const std::string& wallet);
    // Ends kwalletd and starts it again, as a user does after installing its crypto plugin (or taking it
    // away): every wallet closed after it. Waits (bounded) until the new one serves the Secret Service;
    // whether it does.
    static bool restart(bool cryptoPlugin);
    // The labels of the items in the wallet's collection (read through the Secret Service; empty while it is
    // locked).
    static std::vector<std::string> itemLabels(const std::string& wallet);
};

} // namespace velto::test

// The first statement of a test body that must run beside a real kwalletd: in the parent it runs the test
// again in the child and ends with the child's outcome (skipped when kwalletd cannot be started); in the
// child it does nothing.
#define VELTO_BESIDE_KWALLET(...)                                                                            \
    do {                                                                                                     \
        std::string kwalletOutput_;                                                                          \
        VELTO_END_WITH_CHILD(::velto::test::PrivateKWallet::runCurrentTest(                                  \
                                 kwalletOutput_, ::velto::test::PrivateKWallet::Options{__VA_ARGS__}),       \
                             kwalletOutput_)                                                                 \
    } while (false)
