#include "tests/support/PrivateKWallet.h"

#include "tests/support/PrivateDBus.h"
#include "tests/support/TestBusCalls.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XvfbServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
// clang-format off
#include <X11/keysym.h>
// clang-format on

extern char** environ;

namespace velto::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// pam_kwallet5's key: PBKDF2 with SHA-512 over the wallet's salt file, 56 bytes of each.
constexpr int keySize = 56;
constexpr int saltSize = 56;
constexpr int iterations = 50000;

constexpr const char* walletService = "org.kde.kwalletd5";
constexpr const char* walletPath = "/modules/kwalletd5";
constexpr const char* walletInterface = "org.kde.KWallet";

fs::path walletFolder(const fs::path& home) {
    return home / "data" / "kwalletd";
}

// The key pam_kwallet5 derives from the login password for `wallet`, its salt made first where there is none
// (as pam_kwallet5 and kwalletd both do); empty when it cannot be.
std::string derivedKey(const fs::path& home, const std::string& wallet) {
    const fs::path saltFile = walletFolder(home) / (wallet + ".salt");
    std::error_code error;
    if (!fs::exists(saltFile, error) || fs::file_size(saltFile, error) == 0) {
        fs::create_directories(walletFolder(home), error);
        unsigned char fresh[saltSize];
        if (RAND_bytes(fresh, saltSize) != 1) return {};
        std::ofstream(saltFile, std::ios::binary).write(reinterpret_cast<const char*>(fresh), saltSize);
    }
    std::string salt(saltSize, '\0');
    std::ifstream(saltFile, std::ios::binary).read(salt.data(), saltSize);
    std::string key(keySize, '\0');
    if (PKCS5_PBKDF2_HMAC(PrivateKWallet::password, int(std::strlen(PrivateKWallet::password)),
                          reinterpret_cast<const unsigned char*>(salt.data()), saltSize, iterations,
                          EVP_sha512(), keySize, reinterpret_cast<unsigned char*>(key.data())) != 1)
        return {};
    return key;
}

GVariant* callWallets(const std::string& bus, const char* method, GVariant* arguments,
                      const char* replyType) {
    return callOnBus(bus, walletService, walletPath, walletInterface, method, arguments, replyType, 20000);
}

bool openOnBus(const std::string& bus, const std::string& wallet) {
    gboolean open = FALSE;
    if (GVariant* reply = callWallets(bus, "isOpen", g_variant_new("(s)", wallet.c_str()), "(b)")) {
        g_variant_get(reply, "(b)", &open);
        g_variant_unref(reply);
    }
    return open;
}

// kwalletd's pamOpen, which the PAM hand-off calls inside kwalletd: opens the wallet with the derived key,
// or makes it with that key where there is none. It answers nothing; whether the wallet is open then.
bool openWithKey(const std::string& bus, const fs::path& home, const std::string& wallet) {
    const std::string key = derivedKey(home, wallet);
    if (key.empty()) return false;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key.data(), key.size(), 1);
    if (GVariant* reply =
            callWallets(bus, "pamOpen", g_variant_new("(s@ayi)", wallet.c_str(), bytes, 0), nullptr))
        g_variant_unref(reply);
    for (int i = 0; i < 100; ++i) {
        if (openOnBus(bus, wallet)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool closeWallet(const std::string& bus, const std::string& wallet) {
    GVariant* reply = callWallets(bus, "close", g_variant_new("(sb)", wallet.c_str(), TRUE), "(i)");
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Starts kwalletd with `environment` before this process's own; with the PAM hand-off where `pamLogin` says,
// as pam_kwallet5 starts it at a login: --pam-login with the read end of a pipe that then carries the key,
// and a listening socket that kwalletd takes the session's environment from (pam_kwallet_init sends it, one
// NAME=value a line). -1 when it could not be started.
pid_t startKWalletd(const std::string& program, const fs::path& home,
                    const std::vector<std::string>& environment, bool pamLogin) {
    const std::string socketPath = (home / "kwallet5.socket").string();
    std::string key;
    int pipeEnds[2] = {-1, -1};
    int listening = -1;
    std::vector<std::string> arguments{program};
    std::vector<std::string> variables = environment;
    if (pamLogin) {
        key = derivedKey(home, PrivateKWallet::loginWallet);
        if (key.empty() || ::pipe(pipeEnds) != 0) return -1;
        listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(socketPath.c_str());
        if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listening, 5) != 0) {
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            if (listening >= 0) ::close(listening);
            return -1;
        }
        arguments.insert(arguments.end(),
                         {"--pam-login", std::to_string(pipeEnds[0]), std::to_string(listening)});
        variables.push_back("PAM_KWALLET5_LOGIN=" + socketPath);
    }
    // Everything the child needs is made before the fork.
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view own(*entry);
        const auto name = own.substr(0, own.find('=') + 1);
        bool given = false;
        for (const auto& variable : variables)
            given = given || variable.compare(0, name.size(), name) == 0;
        if (!given) variables.emplace_back(own);
    }
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int log = ::open((home / "kwalletd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(nothing, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (pamLogin) ::close(pipeEnds[1]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(nothing);
    if (!pamLogin) return pid;
    ::close(pipeEnds[0]);
    ::close(listening);
    // kwalletd reads the key before it makes its application, then waits for the session's environment.
    if (pid > 0) {
        const ssize_t wrote = ::write(pipeEnds[1], key.data(), key.size());
        (void)wrote;
    }
    ::close(pipeEnds[1]);
    if (pid <= 0) return -1;
    const int session = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    bool sent = false;
    for (int i = 0; i < 50 && session >= 0 && !sent; ++i) {
        sent = ::connect(session, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (!sent) std::this_thread::sleep_for(100ms);
    }
    if (sent) {
        std::string lines;
        for (const auto& variable : environment)
            lines += variable + "\n";
        const ssize_t wrote = ::write(session, lines.data(), lines.size());
        (void)wrote;
    }
    if (session >= 0) ::close(session);
    return pid;
}

// Waits (bounded) until kwalletd serves the Secret Service, with kdewallet open where the login opened it.
bool serving(pid_t kwalletd, const std::string& bus, bool loginWalletOpen) {
    for (int i = 0; i < 300 && !hasEnded(kwalletd); ++i) {
        if (nameOwned(bus, "org.freedesktop.secrets") &&
            (!loginWalletOpen || openOnBus(bus, PrivateKWallet::loginWallet)))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The session's environment, which kwalletd runs in and the child test too: the test's home, bus and display.
std::vector<std::string> sessionEnvironment(const fs::path& home, const std::string& bus,
                                            const std::string& display) {
    return {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
        "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "QT_QPA_PLATFORM=xcb",
    };
}

std::string logOf(const fs::path& home) {
    std::ifstream log(home / "kwalletd.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
}

// Makes the wallets as a first login leaves them: each made with the password's key, then closed, and
// kwalletd gone. Empty when done; else why not.
std::string makeWallets(const std::string& program, const fs::path& home, const std::string& bus,
                        const std::vector<std::string>& environment,
                        const std::vector<std::string>& wallets) {
    pid_t kwalletd = startKWalletd(program, home, environment, false);
    if (kwalletd <= 0 || !serving(kwalletd, bus, false)) {
        stopProcess(kwalletd);
        return "kwalletd did not start: " + logOf(home);
    }
    std::string failure;
    for (const auto& wallet : wallets)
        if (!openWithKey(bus, home, wallet) || !closeWallet(bus, wallet))
            failure += "the wallet " + wallet + " could not be made. ";
    stopProcess(kwalletd);
    for (const auto& wallet : wallets)
        if (!fs::exists(walletFolder(home) / (wallet + ".kwl")))
            failure += "kwalletd did not save " + wallet + ". ";
    return failure;
}

} // namespace

bool PrivateKWallet::inside() {
    const char* flag = std::getenv("VELTO_PRIVATE_KWALLET");
    return flag && std::string_view(flag) == "1";
}

ChildOutcome PrivateKWallet::runCurrentTest(std::string& output, Options options) {
    if (inside()) return ChildOutcome::inside;
    const std::string kwalletd = findProgram("kwalletd5");
    if (kwalletd.empty()) {
        output = "kwalletd5 is not installed (libkf5wallet-bin)";
        return ChildOutcome::unavailable;
    }
    const std::string filter = currentTestFilter();
    char pattern[] = "/tmp/velto-kwallet-XXXXXX";
    if (!::mkdtemp(pattern)) {
        output = "no temporary folder";
        return ChildOutcome::failed;
    }
    const fs::path home = pattern;
    const auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    };
    ::chmod(home.c_str(), 0700);
    fs::create_directories(home / "config");
    fs::create_directories(walletFolder(home));
    // The Secret Service switched on; no first-use wizard; kdewallet the default; wallets stay open until
    // closed, as Plasma's defaults have them.
    std::ofstream(home / "config" / "kwalletrc")
        << "[Wallet]\nEnabled=true\nFirst Use=false\nDefault Wallet=" << options.defaultWallet
        << (options.defaultWallet == loginWallet
                ? std::string()
                : std::string("\nUse One Wallet=false\nLocal Wallet=") + loginWallet)
        << "\nClose When Idle=false\nClose on "
           "Screensaver=false\n\n[org.freedesktop.secrets]\napiEnabled=true\n";

    ChildOutcome outcome = ChildOutcome::failed;
    {
        PrivateDBus bus;
        XvfbServer x;
        if (!bus.isRunning() || !x.isRunning()) {
            output = "no private bus or X server: " + bus.failure() + x.failure();
            cleanUp();
            return ChildOutcome::unavailable;
        }
        const auto environment = sessionEnvironment(home, bus.address(), x.displayName());
        if (std::string failure = makeWallets(kwalletd, home, bus.address(), environment, options.wallets);
            !failure.empty()) {
            output = failure;
            cleanUp();
            return ChildOutcome::unavailable;
        }
        // QCA loads no plugin at all where told so: its crypto plugin is then as good as not installed.
        std::vector<std::string> kwalletdEnvironment = environment;
        if (!options.cryptoPlugin) kwalletdEnvironment.emplace_back("QCA_NO_PLUGINS=1");
        pid_t service = startKWalletd(kwalletd, home, kwalletdEnvironment, options.pamLogin);
        if (service <= 0 || !serving(service, bus.address(), options.pamLogin)) {
            output = "kwalletd did not start as a login starts it: " + logOf(home);
            stopProcess(service);
            cleanUp();
            return ChildOutcome::unavailable;
        }

        auto childEnvironment = environment;
        childEnvironment.insert(childEnvironment.end(),
                                {"VELTO_PRIVATE_KWALLET=1", "VELTO_PRIVATE_BUS=" + bus.address(),
                                 "VELTO_KWALLET_DISPLAY=" + x.displayName(),
                                 "VELTO_KWALLET_HOME=" + home.string(), "VELTO_KWALLET_PROGRAM=" + kwalletd,
                                 "VELTO_KWALLET_PID=" + std::to_string(service),
                                 std::string("VELTO_KWALLET_PAM=") + (options.pamLogin ? "1" : "0")});
        outcome = runChildTest(childCommandLine(childEnvironment, filter), filter, output);
        if (outcome == ChildOutcome::failed) output += "\nkwalletd's log:\n" + logOf(home);
        stopProcess(service);
    }
    cleanUp();
    return outcome;
}

KWalletDesk::KWalletDesk()
    : DialogDesk("VELTO_KWALLET_DISPLAY") {}

namespace {

// The kwalletd of the login before: the parent's at first, then one of ours; and the compositor of a
// Wayland login, while there is one.
pid_t& runningKWalletd() {
    static pid_t running = [] {
        const char* pid = std::getenv("VELTO_KWALLET_PID");
        return pid ? pid_t(std::atoi(pid)) : pid_t(-1);
    }();
    return running;
}
pid_t& runningCompositor() {
    static pid_t running = -1;
    return running;
}

// Ends the login before, as its logout does: kwalletd has saved its wallets by then (its timer saves them a
// few seconds after a change; closing them saves them at once), and ends. Whether it has.
bool endLogin(const std::string& bus) {
    if (GVariant* closed = callWallets(bus, "closeAllWallets", nullptr, nullptr)) g_variant_unref(closed);
    if (runningKWalletd() > 0) ::kill(runningKWalletd(), SIGTERM);
    for (int i = 0; i < 100 && nameOwned(bus, "org.freedesktop.secrets"); ++i)
        std::this_thread::sleep_for(100ms);
    // Ours, it is reaped.
    if (runningKWalletd() > 0) hasEnded(runningKWalletd());
    stopProcess(runningCompositor());
    return !nameOwned(bus, "org.freedesktop.secrets");
}

// Starts kwalletd as a login does, with `extra` in place of the session's variables of the same names.
bool startLogin(std::vector<std::string> extra) {
    const char* home = std::getenv("VELTO_KWALLET_HOME");
    const char* program = std::getenv("VELTO_KWALLET_PROGRAM");
    const char* pam = std::getenv("VELTO_KWALLET_PAM");
    if (!home || !program || !pam) return false;
    const std::string bus = privateBusAddress();
    // The child's own environment may have been changed by the test: the session's, as the parent made it.
    const char* display = std::getenv("VELTO_KWALLET_DISPLAY");
    for (const auto& variable : sessionEnvironment(home, bus, display ? display : "")) {
        const auto name = variable.substr(0, variable.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const auto& e) { return e.starts_with(name); }))
            extra.push_back(variable);
    }
    const bool pamLogin = std::string_view(pam) == "1";
    runningKWalletd() = startKWalletd(program, home, extra, pamLogin);
    return runningKWalletd() > 0 && serving(runningKWalletd(), bus, pamLogin);
}

} // namespace

bool KWalletDesk::login() {
    return PrivateKWallet::inside() && endLogin(privateBusAddress()) && startLogin({});
}

bool KWalletDesk::loginOnWayland() {
    const char* home = std::getenv("VELTO_KWALLET_HOME");
    const std::string weston = findProgram("weston");
    if (!PrivateKWallet::inside() || !home || weston.empty() || !endLogin(privateBusAddress())) return false;
    const fs::path runtime = home;
    const std::string socket = "wayland-velto-kwallet";
    std::error_code ignored;
    fs::remove(runtime / socket, ignored);
    runningCompositor() =
        startProcess({weston, "--backend=headless-backend.so", "--socket=" + socket},
                     (runtime / "weston.log").string(), {"XDG_RUNTIME_DIR=" + runtime.string()});
    bool ready = false;
    for (int i = 0; i < 100 && !ready && !hasEnded(runningCompositor()); ++i) {
        ready = fs::exists(runtime / socket);
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    return ready && startLogin({"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + socket});
}

bool KWalletDesk::compositorGone() {
    if (runningCompositor() <= 0 || runningKWalletd() <= 0) return false;
    stopProcess(runningCompositor());
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = hasEnded(runningKWalletd());
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (ended) runningKWalletd() = -1;
    return ended;
}

bool KWalletDesk::cancel(int milliseconds) {
    return press(dialogTitle, {{{}, XK_Escape}}, milliseconds);
}

namespace {

// A property of an object of the Secret Service; null when it does not answer.
GVariant* secretProperty(const std::string& path, const char* interface, const char* name) {
    GVariant* reply =
        callOnBus(privateBusAddress(), "org.freedesktop.secrets", path.c_str(),
                  "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::vector<std::string> objectPaths(GVariant* value) {
    std::vector<std::string> paths;
    if (!value) return paths;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        gsize count = 0;
        const gchar** all = g_variant_get_objv(value, &count);
        for (gsize i = 0; i < count; ++i)
            paths.emplace_back(all[i]);
        g_free(all);
    }
    g_variant_unref(value);
    return paths;
}

std::string label(const std::string& path, const char* interface) {
    std::string found;
    if (GVariant* value = secretProperty(path, interface, "Label")) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) found = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    return found;
}

} // namespace

std::string KWalletDesk::collection(const std::string& wallet) {
    for (const auto& path : objectPaths(
             secretProperty("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections")))
        if (label(path, "org.freedesktop.Secret.Collection") == wallet) return path;
    return {};
}

std::optional<bool> KWalletDesk::locked(const std::string& wallet) {
    const std::string path = collection(wallet);
    if (path.empty()) return std::nullopt;
    GVariant* value = secretProperty(path, "org.freedesktop.Secret.Collection", "Locked");
    if (!value) return std::nullopt;
    const std::optional<bool> locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                                           ? std::optional(bool(g_variant_get_boolean(value)))
                                           : std::nullopt;
    g_variant_unref(value);
    return locked;
}

bool KWalletDesk::walletOpen(const std::string& wallet) {
    return openOnBus(privateBusAddress(), wallet);
}

bool KWalletDesk::open(const std::string& wallet) {
    const char* home = std::getenv("VELTO_KWALLET_HOME");
    return home && openWithKey(privateBusAddress(), home, wallet);
}

bool KWalletDesk::close(const std::string& wallet) {
    return closeWallet(privateBusAddress(), wallet);
}

bool KWalletDesk::restart(bool cryptoPlugin) {
    const char* home = std::getenv("VELTO_KWALLET_HOME");
    const std::string bus = privateBusAddress();
    const std::string program = findProgram("kwalletd5");
    if (!PrivateKWallet::inside() || !home || program.empty()) return false;
    guint32 running = 0;
    if (GVariant* reply =
            callOnBus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", walletService), "(u)")) {
        g_variant_get(reply, "(u)", &running);
        g_variant_unref(reply);
    }
    if (running) ::kill(pid_t(running), SIGTERM);
    for (int i = 0; i < 100 && nameOwned(bus, "org.freedesktop.secrets"); ++i)
        std::this_thread::sleep_for(100ms);
    if (nameOwned(bus, "org.freedesktop.secrets")) return false;
    // Ended with this process, which started it.
    const pid_t started =
        startKWalletd(program, home, {cryptoPlugin ? "QCA_NO_PLUGINS=0" : "QCA_NO_PLUGINS=1"}, false);
    return started > 0 && serving(started, bus, false);
}

std::vector<std::string> KWalletDesk::itemLabels(const std::string& wallet) {
    std::vector<std::string> labels;
    const std::string path = collection(wallet);
    if (path.empty()) return labels;
    for (const auto& item : objectPaths(secretProperty(path, "org.freedesktop.Secret.Collection", "Items")))
        labels.push_back(label(item, "org.freedesktop.Secret.Item"));
    return labels;
}

} // namespace velto::test
