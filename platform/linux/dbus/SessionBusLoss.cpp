#include "platform/linux/dbus/SessionBusLoss.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/dbus/BusAddress.h"

#include <condition_variable>
#include <gio/gio.h>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velto {

namespace {

using namespace std::chrono_literals;

const Logger kLog{kMacSubsystem, "dbus"};

std::mutex answerMutex;
std::function<void(const std::string&)> answer;
bool told = false;
// The answer runs outside the lock, on the thread that noticed first; one that notices meanwhile returns only
// once it has run, since its caller reads what the answer does (the session marked ended) as it returns.
std::condition_variable answerRan;
std::optional<std::thread::id> answering;

// Runs `run` as the one answer, `lock` held on entry and released while it runs.
void runAnswer(std::unique_lock<std::mutex>& lock, const std::function<void(const std::string&)>& run,
               const std::string& why) {
    answering = std::this_thread::get_id();
    lock.unlock();
    run(why);
    lock.lock();
    answering.reset();
    answerRan.notify_all();
}

// Waits, `lock` held, for an answer running on another thread; one running on this thread (an answer that
// itself notices the loss) is not waited for.
void waitForTheAnswer(std::unique_lock<std::mutex>& lock) {
    answerRan.wait(lock, [] { return !answering || *answering == std::this_thread::get_id(); });
}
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
    std::unique_lock lock(answerMutex);
    // The answer being replaced is not still running on another thread.
    waitForTheAnswer(lock);
    answer = std::move(newAnswer);
    told = false;
    std::optional<std::string> why = std::exchange(untold, std::nullopt);
    if (!answer || !why) return;
    told = true;
    const auto run = answer;
    runAnswer(lock, run, *why);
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
    std::unique_lock lock(answerMutex);
    if (told) return waitForTheAnswer(lock);
    if (!answer) {
        if (!untold) untold = why;
        return;
    }
    told = true;
    const auto run = answer;
    runAnswer(lock, run, why);
}

void SessionBusLoss::watchSharedGioConnection() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onGioConnection, nullptr);
}

} // namespace velto
