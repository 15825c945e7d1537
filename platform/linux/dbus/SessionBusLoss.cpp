#include "platform/linux/dbus/SessionBusLoss.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/dbus/BusAddress.h"

#include <gio/gio.h>
#include <mutex>
#include <optional>

namespace velto {

namespace {

using namespace std::chrono_literals;

const Logger kLog{kMacSubsystem, "dbus"};

std::mutex answerMutex;
std::function<void(const std::string&)> answer;
bool told = false;
// Why the bus went, when it went before there was an answer to tell.
std::optional<std::string> untold;

void onGioClosed(GDBusConnection*, gboolean remotePeerVanished, GError* error, gpointer) {
    // Closed by this process itself: not the bus going.
    if (!remotePeerVanished) return;
    SessionBusLoss::connectionEnded(SessionBusLoss::sessionAddress(),
                                    std::string("GDBus's shared connection: ") +
                                        (error ? error->message : "closed by the bus"));
}

void onGioConnection(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    // No session bus to lose.
    if (!connection) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_signal_connect(connection, "closed", G_CALLBACK(onGioClosed), nullptr);
    // The reference is kept for the process's life, as GDBus keeps its shared connection: so is the watch.
    // One that closed before the watch began is told all the same.
    if (g_dbus_connection_is_closed(connection)) onGioClosed(connection, TRUE, nullptr, nullptr);
}

} // namespace

std::string SessionBusLoss::sessionAddress() {
    return busaddress::defaultAddress(busaddress::Bus::session);
}

void SessionBusLoss::setAnswer(std::function<void(const std::string&)> newAnswer) {
    std::function<void(const std::string&)> run;
    std::optional<std::string> why;
    {
        std::lock_guard lock(answerMutex);
        answer = std::move(newAnswer);
        told = false;
        if (answer && untold) {
            told = true;
            run = answer;
            why = std::move(untold);
        }
        untold.reset();
    }
    if (run) run(*why);
}

void SessionBusLoss::connectionEnded(const std::string& busAddress, const std::string& how) {
    // A bus that still greets a new client dropped this connection alone (a limit it passed, a message it
    // refused): the session goes on.
    if (busaddress::answers(busAddress, 1000ms)) {
        kLog("session bus: " + how + " - the connection ended, while the bus still answers");
        return;
    }
    if (busAddress.empty() || busAddress != sessionAddress()) return;
    const std::string why = "the session bus went away (" + how + ")";
    std::function<void(const std::string&)> run;
    {
        std::lock_guard lock(answerMutex);
        if (told) return;
        if (!answer) {
            if (!untold) untold = why;
            return;
        }
        told = true;
        run = answer;
    }
    run(why);
}

void SessionBusLoss::watchSharedGioConnection() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onGioConnection, nullptr);
}

} // namespace velto
