#include "VeltoMac/app/ApplicationMain.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/runtime/ResumeOnce.h"
#include "VeltoMac/DesktopServices.h"
#include "VeltoMac/app/ApplicationStart.h"
#include "VeltoMac/app/DesktopEntry.h"
#include "VeltoMac/app/GraphicsCaches.h"
#include "VeltoMac/app/GraphicsDriverFault.h"
#include "VeltoMac/app/LibraryFiles.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/SessionBusWatch.h"
#include "VeltoMac/app/SessionClient.h"
#include "VeltoMac/app/SingleInstance.h"
#include "VeltoMac/app/StopDeadline.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/app/XsmpClient.h"
#include "VeltoMacKit/VeltoServer.h"
#include "platform/linux/JournalLogSink.h"
#include "platform/linux/dbus/BusAddress.h"
#include "platform/linux/dbus/SessionBusLoss.h"

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

// Xlib's macros break Qt's headers, so Xlib comes last.
// clang-format off
#include "platform/linux/windows/X11Properties.h"
// clang-format on

namespace velto {

namespace {

using namespace std::chrono_literals;

// How long a stop may take before the process ends regardless (see StopDeadline), the same once the display
// has gone, and how long the hub's own work may run then.
constexpr auto kStopLimit = 12s;
constexpr auto kStopLimitWithoutDisplay = 5s;
constexpr auto kOwnWorkWithoutDisplay = 2s;
// How long a thread other than the GUI thread that met the lost display leaves the end to the GUI thread.
constexpr auto kGuiTakesTheEnd = 1s;
// How long after the display has gone a session bus that still answers may yet go with it: a logout ends
// both, but not at one instant.
constexpr auto kBusAfterDisplay = 1s;

// What the program says: stderr (log lines on a terminal, Qt's messages) and, with --print-log, stdout. Each
// goes through a writer of its own, so that a reader that stops reading (a pager, a terminal paused with
// Ctrl-S) holds up neither the GUI thread nor the stop. Owned by runApplication; set while it runs.
std::mutex outputsMutex;
std::shared_ptr<OutputWriter> standardError;
std::shared_ptr<OutputWriter> printedLog;

std::shared_ptr<OutputWriter> errorOutput() {
    std::lock_guard lock(outputsMutex);
    return standardError;
}

// A line of the program's own on stderr, through its writer: a terminal paused with Ctrl-S holds up neither
// the start nor a copy that leaves.
void say(std::string_view text) {
    if (const auto errors = errorOutput()) errors->write(fmt::format("velto-mac: {}", text));
}

void startOutputs(bool printLog, bool stdoutClosed) {
    auto errors = std::make_shared<OutputWriter>(STDERR_FILENO, OutputWriter::Options{});
    std::shared_ptr<OutputWriter> printed;
    if (printLog) {
        OutputWriter::Options printing;
        // `velto-mac --print-log | head`: once the reader has gone the program stops, as on SIGTERM.
        printing.readerGone = [] { StopSignals::request(); };
        // A full disk or a closed stdout is no reader that left: said once, and Velto runs on.
        printing.failed = [](int error) {
            const std::string text = fmt::format(
                "the printed log cannot be written ({}) - printing stops, Velto runs on", errnoText(error));
            say(text);
            JournalLogSink(nullptr).write(kMacSubsystem, "app", text);
        };
        printed = std::make_shared<OutputWriter>(stdoutClosed ? -1 : STDOUT_FILENO, std::move(printing));
    }
    std::lock_guard lock(outputsMutex);
    standardError = std::move(errors);
    printedLog = std::move(printed);
}

// The writers, stdout's first. `release` lets go of them too, so that Qt's later messages go to stderr
// directly.
std::array<std::shared_ptr<OutputWriter>, 2> outputs(bool release) {
    std::lock_guard lock(outputsMutex);
    if (release) return {std::exchange(printedLog, nullptr), std::exchange(standardError, nullptr)};
    return {printedLog, standardError};
}

// Ends the process at once: no exit handlers, no destructors; what the writers hold gets a moment to go out.
[[noreturn]] void endProcess(int status) {
    for (const auto& output : outputs(false))
        if (output) output->flush(200ms);
    ::_exit(status);
}

// A lost X server: Qt says so and then ends the process with exit(1) on the GUI thread, and our own X
// connections raise SIGTERM. Without its display Qt's event loop would end the process on its next turn, and
// tearing down a window, or exit's handlers (libGLX's among them), may wait forever on the dead connection's
// locks: the application stops in order running only the main executor's own work, touches no window, saves
// what must outlive the process, and the process ends there.
std::atomic<bool> displayLost{false};
// While Qt starts, up to its first answer from the display: a display lost meanwhile is the session's end.
std::atomic<bool> starting{true};
// Whether Velto draws through a Wayland compositor rather than an X server.
std::atomic<bool> onWayland{false};
// The platform Qt was asked to start on; set before Qt starts.
start::PlatformChoice platformChoice;
// Velto's part in the session, while the application runs.
SessionClient* listening = nullptr;
// The session's word that it ends (its manager's, its bus gone, a display lost while Qt started) was heard:
// from then on every way the process ends is the session's end, with status 0.
std::atomic<bool> sessionHasEnded{false};
// Whether the bus the session named has gone, told as its loss: where no display answered, a start in a
// session that has ended rather than one that failed. Set by runApplication before Qt starts.
std::function<bool()> sessionBusWent;

// Whether the session named its bus where one could have been (a socket path in a folder that is there): one
// that no longer answers there has gone.
bool sessionNamedItsBus() {
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!given || !*given) return false;
    const std::string_view address = given;
    constexpr std::string_view kPath = "unix:path=";
    if (!address.starts_with(kPath)) return true;
    const auto path = address.substr(kPath.size(), address.find_first_of(",;") - kPath.size());
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(path).parent_path(), error);
}

const char* displayKind() {
    return onWayland ? "the Wayland compositor" : "the X server";
}
// Qt's own connection to the X server; none on another platform.
xcb_connection_t* qtConnection = nullptr;
// Set on the GUI thread while the application runs and stops: stops it without its display and ends the
// process.
std::function<void()> leaveWithoutDisplay;
QtMessageHandler qtMessages = nullptr;

// The process ends without its display once, on the thread that first starts that end. Another thread that
// comes to it later waits here for that end: it must not go on to the windows or the dead connection. The
// thread that ends it may come here again, from a call of its own that met the loss too, and goes on.
std::atomic<bool> ending{false};
thread_local bool endingHere = false;

void endOnce() {
    if (endingHere) return;
    if (!ending.exchange(true)) {
        endingHere = true;
        return;
    }
    for (;;)
        ::pause();
}

// That end as another thread than the GUI thread carries it, when the GUI thread does not: what must outlive
// the process is saved and the session's end said; the hub is left as it is, since it ends on the GUI thread
// or not at all. Set by runApplication while it runs; it holds copies of what it uses.
std::mutex endElsewhereMutex;
std::shared_ptr<const std::function<void()>> endElsewhere;

bool displayGone() {
    return displayLost || x11::serverLost();
}

// Whether the X server still answers: a round trip on Qt's connection, since a server that just went is only
// noticed at the next read.
bool displayAnswers() {
    if (displayGone()) return false;
    if (!qtConnection) return true;
    if (xcb_connection_has_error(qtConnection) == 0)
        std::free(xcb_get_input_focus_reply(qtConnection, xcb_get_input_focus(qtConnection), nullptr));
    if (xcb_connection_has_error(qtConnection) == 0) return true;
    displayLost = true;
    return false;
}

// The end of a connection that has no exit handler of its own once the server has gone: Qt's, and any a
// library opened (x11::noteServerLoss sends them here). Xlib keeps the connection's lock for the thread that
// met the loss, and that thread's next request on it would crash (Xlib cannot go on after such an error). The
// GUI thread stops the application without the display and ends the process here; another thread (Qt's render
// threads draw through Qt's connection) waits here for that, keeping the others off the connection meanwhile.
pthread_t guiThread;

// A thread other than the GUI thread met the loss: Qt Quick's render thread, say, in a frame's swap, while
// the GUI thread waits on it at every frame. The GUI thread is asked to stop (SIGTERM) and ends the process
// in order, unless it is held, waiting on this very thread: then it never comes to the end, and this thread
// carries it after a moment. Either way this thread never goes back to the connection.
// `guiHeld`: the GUI thread is known to be held, and is not waited for.
[[noreturn]] void endFromAnotherThread(bool guiHeld = false) {
    ::kill(::getpid(), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kGuiTakesTheEnd;
    while (!guiHeld && !ending && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    endOnce();
    std::shared_ptr<const std::function<void()>> end;
    {
        std::lock_guard lock(endElsewhereMutex);
        end = endElsewhere;
    }
    if (end) (*end)();
    endProcess(sessionHasEnded ? 0 : 1);
}

void onUnownedDisplayLost(Display*) {
    displayLost = true;
    StopDeadline::arm();
    if (!pthread_equal(pthread_self(), guiThread)) endFromAnotherThread();
    if (leaveWithoutDisplay) leaveWithoutDisplay();
    endOnce();
    endProcess(sessionHasEnded ? 0 : 1);
}

// A fault in the GL driver's code on a thread that draws, once the display has gone: Mesa's GLX reads the
// replies of a connection that has gone without looking at them (a window being made as the display goes).
// That fault is the display's loss, met there: the thread stays where it is, and a thread kept for this
// carries the end as any other thread that met the loss does. Any other fault, and one sent by another
// process, goes on to the handler there was before (the sanitizer's report, or the default action and its
// core). Made once Qt's connection is open, by runApplication, which owns it.
class FaultOnLostDisplay {
public:
    FaultOnLostDisplay() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        write_ = ends[1];
        guiThreadId_ = ::gettid();
        // Joined by the destructor, which tells it to stop; otherwise it ends the process.
        thread_ = std::thread([read = read_] {
            char who = 0;
            while (::read(read, &who, 1) < 0 && errno == EINTR) {
            }
            if (who == kGuiThread || who == kOtherThread) endFromAnotherThread(who == kGuiThread);
        });
        struct sigaction action {};
        action.sa_sigaction = onFault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSEGV, &action, &previous_);
    }
    ~FaultOnLostDisplay() {
        if (!thread_.joinable()) return;
        ::sigaction(SIGSEGV, &previous_, nullptr);
        const int to = write_.exchange(-1);
        const char stop = kStop;
        [[maybe_unused]] const auto written = ::write(to, &stop, 1);
        thread_.join();
        ::close(to);
        ::close(read_);
    }
    FaultOnLostDisplay(const FaultOnLostDisplay&) = delete;
    FaultOnLostDisplay& operator=(const FaultOnLostDisplay&) = delete;

private:
    static constexpr char kGuiThread = 'g';
    static constexpr char kOtherThread = 'o';
    static constexpr char kStop = 's';

    // Only what a signal handler may do: a look at the connection's state, reads of /proc, a write, a pause.
    static void onFault(int, siginfo_t* info, void* context) {
        const bool lost = displayLost || (qtConnection && xcb_connection_has_error(qtConnection) != 0);
        const bool metTheLoss = lost && graphicsfault::metByTheThread(info) &&
                                graphicsfault::onDrawingThread(guiThreadId_) &&
                                graphicsfault::inGraphicsDriver(graphicsfault::faultingInstruction(context));
        if (const int to = write_.load(); metTheLoss && to >= 0) {
            const char who = ::gettid() == guiThreadId_ ? kGuiThread : kOtherThread;
            [[maybe_unused]] const auto written = ::write(to, &who, 1);
            for (;;)
                ::pause();
        }
        // A fault comes again as this returns, to the handler there was before; one that was sent is sent
        // again, and arrives there as this returns.
        ::sigaction(SIGSEGV, &previous_, nullptr);
        if (!graphicsfault::metByTheThread(info)) ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSEGV);
    }

    static inline std::atomic<int> write_{-1};
    static inline pid_t guiThreadId_ = 0;
    static inline struct sigaction previous_ {};
    int read_ = -1;
    std::thread thread_;
};

// What Qt says as its connection to the display breaks, X11's or Wayland's, before it ends the process with
// status 1.
bool displayConnectionBroke(const QString& message) {
    return message.startsWith(QLatin1String("The X11 connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

// Qt refusing to start on any platform, while Velto starts.
bool noPlatformCouldStart(QtMsgType type, const QString& message) {
    return type == QtFatalMsg && starting &&
           message.contains(QLatin1String("no Qt platform plugin could be"));
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Qt aborts when the displays it was to start on have gone: at a logout that is the session's end, said
    // as such, with no abort and no core. With a display that answers it is a fault of the installation.
    if (noPlatformCouldStart(type, message) && !start::displayAnswers(platformChoice)) {
        // A display that never answered in this run did not go: the start failed, unless the session's bus
        // went too.
        if (!start::aDisplayAnswered() && !(sessionBusWent && sessionBusWent())) {
            say(start::cannotOpenDisplay());
            endProcess(1);
        }
        displayLost = true;
        StopDeadline::arm();
        if (leaveWithoutDisplay) leaveWithoutDisplay();
    }
    // A fatal message ends the process as this returns, so it is written before that.
    if (const auto errors = errorOutput(); errors && type != QtFatalMsg)
        errors->write(qFormatLogMessage(type, context, message).toStdString());
    else if (qtMessages)
        qtMessages(type, context, message);
    else
        fmt::print(stderr, "{}\n", message.toStdString());
    if (!displayConnectionBroke(message)) return;
    displayLost = true;
    StopDeadline::arm();
    // Qt ends the process as this returns: it ends here instead, once stopped.
    if (!pthread_equal(pthread_self(), guiThread)) endFromAnotherThread();
    if (leaveWithoutDisplay) leaveWithoutDisplay();
}

} // namespace

NetworkThreads::NetworkThreads(int count)
    : context_(std::make_unique<asio::io_context>(count))
    , work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(*context_))) {
    for (int i = 0; i < count; ++i)
        threads_.emplace_back([&context = *context_] { context.run(); });
}

NetworkThreads::~NetworkThreads() {
    stop();
}

void NetworkThreads::stop() {
    if (!context_) return;
    work_.reset();
    context_->stop();
    for (auto& thread : threads_)
        thread.join();
    threads_.clear();
    context_.reset();
}

void endApplication(QtMainContext& main, std::unique_ptr<VeltoMacApp> app, NetworkThreads& network,
                    const std::function<void()>& hubStopped) {
    // Without its display Qt's event loop would end the process on its next turn: run only our own work.
    const auto drain = [&](std::chrono::milliseconds limit) {
        return displayGone() ? main.drainOwnWork(limit) : main.drain(limit);
    };
    const auto leaveIfDisplayGone = [] {
        if (!displayAnswers() && leaveWithoutDisplay) leaveWithoutDisplay();
    };
    if (app) {
        leaveIfDisplayGone();
        drain(2s);
        // A deck press may still wait for a call off this thread that cannot be cancelled (another app's
        // menu, a launch). Its coroutine holds the hub: it unwinds here, now, rather than on that thread once
        // the call ends and the closed context refuses it, which would end the hub there.
        refuseResumptions(main);
        main.drainOwnWork(0ms);
        if (hubStopped) {
            hubStopped();
            main.drainOwnWork(0ms);
        }
        // The windows go next: not through a dead connection.
        leaveIfDisplayGone();
        app->release();
        drain(500ms);
        app.reset();
    }
    network.stop();
    main.close();
}

namespace {

// The session ending (its bus gone) as this copy hears it: from its first word on the bus, whether it is
// starting, waiting for another copy or running. Its line is the last the hub log has: it waits in `unsaid`
// until the hub has stopped (what the hub says as it stops comes before it), or until the process leaves
// without its display.
struct SessionEnd {
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::optional<std::string> unsaid;
    // Whether there was a session bus to lose. Until QtDBus watches it, the bus was there when its socket
    // took a connection before Qt was.
    std::atomic<bool> busWatched{false};
    // Whether the session named its bus (DBUS_SESSION_BUS_ADDRESS): one that no longer answers there has
    // gone, even where it went before Velto first looked and took its socket with it.
    bool busGiven = false;

    // The session is ending, as `line` says; the first word of it is the one said. From any thread.
    void end(std::string line) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            unsaid = std::move(line);
            ended = true;
            sessionHasEnded = true;
        }
        StopSignals::request();
    }

    // A logout takes the session bus and the display together, heard in either order: once the display has
    // gone, a session bus that was there and no longer answers, or stops answering within a moment, has gone
    // with it, and the session has ended. From any thread.
    // While Velto starts, a display that goes is the session's end whatever the bus does: a logout in the
    // first instants of a start (Velto is started with the session) takes its displays first.
    bool endedWithDisplay() {
        const auto address = SessionBusLoss::sessionAddress();
        if (starting) {
            // The bus's going, when it went too, is the session's word.
            if ((busWatched || busGiven) && !address.empty() && !busaddress::answers(address, 1000ms))
                SessionBusLoss::connectionEnded(address, "gone while Velto started");
            end(fmt::format("display: {} went while Velto started - the session is ending, so Velto stops",
                            displayKind()));
            return true;
        }
        // A bus that had already gone when Velto first looked, its socket left behind, went with the session:
        // a logout in the first instants of a start can take it before the display.
        if (!busWatched && (busGiven || busaddress::leftBehind(address)) &&
            !busaddress::answers(address, 1000ms))
            SessionBusLoss::connectionEnded(address, fmt::format("gone before {} went", displayKind()));
        const auto until = std::chrono::steady_clock::now() + kBusAfterDisplay;
        while (!ended && busWatched) {
            if (!busaddress::answers(address, 1000ms)) {
                SessionBusLoss::connectionEnded(
                    address, fmt::format("no longer answering once {} had gone", displayKind()));
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(100ms);
        }
        return ended;
    }

    // The line, once: through `hubLog` while there is a hub, else on stderr, in the journal and in the
    // printed log.
    void sayOnce(const std::function<void(const std::string&)>& hubLog,
                 const std::function<void(const std::string&)>& printedLog) {
        std::optional<std::string> line;
        {
            std::lock_guard lock(mutex);
            line = std::exchange(unsaid, std::nullopt);
        }
        if (!line) return;
        if (hubLog) return hubLog(*line);
        say(*line);
        JournalLogSink(nullptr).write(kMacSubsystem, "app", *line);
        if (printedLog) printedLog(localTimeOfDay() + "  " + *line);
    }
};

// The GUI thread takes the end without the display: the threads that come to it later wait, and the stop is
// bounded by the shorter deadline.
void claimTheEndWithoutDisplay() {
    endOnce();
    displayLost = true;
    StopDeadline::arm();
}

// The one passage where the process ends outside Qt's own return, whichever way it came there: the GUI thread
// without its display (before there is a hub, with one, or after it stopped), another thread that met the
// loss or the GL driver's fault (endFromAnotherThread), or a start whose displays had gone. The status is the
// session's: 0 when it ended (its word, its bus, a display lost while Qt started), 1 when the display died
// under a running session. Its line is said, through `hubSays` while the hub still takes lines, what must
// outlive the process is saved, and the process ends. The stop's deadline is the one other way out
// (StopDeadline), since it may take no lock.
[[noreturn]] void endWithoutDisplay(SessionEnd& session,
                                    const std::function<void(const std::string&)>& printedLog,
                                    const std::function<void()>& save = {},
                                    const std::function<void()>& hubSays = {}) {
    // A word of the session manager's that waits unread is heard first: a display that goes right after it
    // is the session's end it announced. Only on the GUI thread, where Qt reads that connection.
    if (listening && pthread_equal(pthread_self(), guiThread)) listening->hearWhatWaits();
    const bool sessionEnded = session.endedWithDisplay();
    if (sessionEnded && hubSays) hubSays();
    session.sayOnce(nullptr, printedLog);
    if (save) save();
    endProcess(sessionEnded ? 0 : 1);
}

} // namespace

int runApplication(int argc, char** argv) {
    const auto closed = start::fillClosedStandardDescriptors();
    // What the program was started with beyond its standard three is not passed on to what it starts.
    setCloseOnExecFrom(STDERR_FILENO + 1);
    // SIGTERM, SIGINT and SIGHUP ask for the stop, and the stop is bounded, from here on: before any file is
    // read or any object made, so that a start held up by a file that never answers (a FIFO, a folder on a
    // network mount that stalls) still ends within the bound. The deadline outlives the Qt application
    // object, so that it bounds that object's end too; the signals' handling is put back before their pipe
    // goes.
    StopDeadline deadline(kStopLimit, kStopLimitWithoutDisplay, [] { return displayGone(); });
    std::optional<StopSignals> stopSignals(std::in_place);
    auto line = start::parseCommandLine(argc, argv);
    if (!line) return 2;
    auto& options = line->options;

    StopSignals::takeBrokenPipesAsErrors();
    startOutputs(line->printLog, closed[STDOUT_FILENO]);
    if (const auto printed = outputs(false)[0])
        options.logLine = [printed](const std::string& text) { printed->write(text); };
    DesktopServices::installProcessWide(::isatty(STDERR_FILENO) ? errorOutput() : nullptr);
    // The session bus going away is the session ending, however it is noticed and whatever this copy is
    // doing then: the ordinary stop, as on SIGTERM, after a line that says why.
    const auto sessionEnd = std::make_shared<SessionEnd>();
    SessionBusLoss::setAnswer([sessionEnd](const std::string& why) {
        sessionEnd->end("session bus: " + why + " - the session is ending, so Velto stops");
    });
    const auto printedLog = options.logLine;
    sessionEnd->busWatched = busaddress::isReachable(SessionBusLoss::sessionAddress());
    sessionEnd->busGiven = sessionNamedItsBus();
    sessionBusWent = [sessionEnd] {
        const auto address = SessionBusLoss::sessionAddress();
        if (!sessionEnd->busGiven || busaddress::answers(address, 1000ms)) return false;
        SessionBusLoss::connectionEnded(address, "gone before Velto could open a display");
        return sessionEnd->ended.load();
    };
    // The session manager's word that the session ends is heard from here on, through every phase of the
    // start. The startup id the session handed to this program is Velto's alone: no program it starts gets
    // it. Qt's own XSMP client is kept from registering a second client (programs Velto starts still get
    // SESSION_MANAGER).
    const std::string startupId = ProcessEnvironment::takeForGood("DESKTOP_AUTOSTART_ID").value_or("");
    std::optional<XsmpClient> xsmp;
    if (const auto manager = ProcessEnvironment::userValue("SESSION_MANAGER"); manager && !manager->empty()) {
        ProcessEnvironment::unsetForThisProcess("SESSION_MANAGER");
        xsmp.emplace(*manager, startupId,
                     XsmpClient::Callbacks{[sessionEnd](const std::string& why) {
                                               sessionEnd->end("session manager: " + why +
                                                               " - the session is ending, so Velto stops");
                                           },
                                           [](const std::string& line) {
                                               say(line);
                                               JournalLogSink(nullptr).write(kMacSubsystem, "app", line);
                                           }});
    }
    // The end without the display as another thread carries it (see endFromAnotherThread), with `save`.
    const auto endElsewhereSaving = [sessionEnd, printedLog](std::function<void()> save) {
        auto end = std::make_shared<const std::function<void()>>(
            [sessionEnd, printedLog, save] { endWithoutDisplay(*sessionEnd, printedLog, save); });
        std::lock_guard lock(endElsewhereMutex);
        endElsewhere = std::move(end);
    };
    endElsewhereSaving([] {});
    // The display may go while Qt is still connecting to it, inside the application object's making (Xlib
    // would exit(1) there): with no hub yet there is nothing to stop or save, and the session's end, when it
    // was one, is said where the hub log's lines would go.
    qtMessages = qInstallMessageHandler(onQtMessage);
    guiThread = ::pthread_self();
    x11::noteServerLoss(onUnownedDisplayLost);
    leaveWithoutDisplay = [&] {
        claimTheEndWithoutDisplay();
        endWithoutDisplay(*sessionEnd, printedLog);
    };
    // What libraries read by name in the user's folders is looked at first, and Xlib's resources are given
    // to Qt's display as soon as it is open.
    std::optional<LibraryFiles> libraryFiles(std::in_place);
    // The GL shader caches are settled before Qt, or the GL driver, has a thread that could use them.
    const GraphicsCaches graphicsCaches;
    VeltoMacApp::turnOffQmlDiskCache();
    // Qt takes the platform from its arguments, which it keeps (with their count) for the application
    // object's life; the programs Velto starts do not inherit the choice, as they would an environment.
    std::vector<char*> qtArguments(argv, argv + argc);
    std::string platformOption = "-platform";
    const auto choice = start::choosePlatform();
    platformChoice = choice;
    onWayland = choice.wayland;
    if (choice.cannotOpen) {
        // No display answered in this run: a start that failed, not a session's end, unless the session's bus
        // has gone too (a logout in the first instants of a start).
        if (sessionBusWent()) endWithoutDisplay(*sessionEnd, printedLog);
        xsmp.reset();
        say(*choice.cannotOpen);
        endProcess(1);
    }
    std::string platform = choice.platform;
    if (!platform.empty() && argc > 0)
        qtArguments.insert(qtArguments.begin() + 1, {platformOption.data(), platform.data()});
    qtArguments.push_back(nullptr);
    int qtArgumentCount = int(qtArguments.size()) - 1;
    QApplication app(qtArgumentCount, qtArguments.data());
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>())
        libraryFiles->applicationMade(x11->display());
    std::vector<std::string> keptFromLibraries = libraryFiles->said();
    const auto& caches = graphicsCaches.said();
    keptFromLibraries.insert(keptFromLibraries.end(), caches.begin(), caches.end());
    libraryFiles.reset();
    onWayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    QApplication::setApplicationName("Velto");
    QApplication::setDesktopFileName(kDesktopEntryId);
    QApplication::setQuitOnLastWindowClosed(false);

    // The event loop quits when a stop is asked for, also for one asked for before it ran.
    std::unique_ptr<QSocketNotifier> signals;
    if (stopSignals->descriptor() >= 0) {
        signals = std::make_unique<QSocketNotifier>(stopSignals->descriptor(), QSocketNotifier::Read);
        QObject::connect(signals.get(), &QSocketNotifier::activated, &app, [&stopSignals] {
            stopSignals->drain();
            SessionClient::quitEventLoop();
        });
    }

    // Xlib would end the process from whichever thread noticed a lost server: our own connections ask for the
    // ordinary stop instead, and every other one (Qt's among them) ends as onUnownedDisplayLost says. Set
    // again after the application object, which sets Qt's own once it has opened the display.
    x11::noteServerLoss(onUnownedDisplayLost);
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->display())
        qtConnection = x11->connection();
    // Qt has started: a display lost from here on is lost under a running session, unless the bus goes too.
    if (displayAnswers()) starting = false;
    std::optional<FaultOnLostDisplay> faultOnLostDisplay;
    if (qtConnection) faultOnLostDisplay.emplace();
    // Where there is no XSMP connection, gnome-session's own client interface on the bus.
    std::optional<SessionClient> sessionClient(
        std::in_place,
        [sessionEnd](const std::string& why) {
            sessionEnd->end("session manager: " + why + " - the session is ending, so Velto stops");
        },
        xsmp ? &*xsmp : nullptr, startupId);
    listening = &*sessionClient;
    // The session bus is watched from before this copy first speaks on it (the watch's own connection is that
    // word), so that no loss goes unheard.
    SessionBusLoss::watchSharedGioConnection();
    std::optional<SessionBusWatch> busWatch(std::in_place);
    sessionEnd->busWatched = busWatch->watching();
    QtMainContext main;
    // One thread serves every socket at a phone's rates, and a second one only adds a hand-off of the reactor
    // at each event. No network handler blocks waiting for another network handler, so one cannot deadlock.
    NetworkThreads network(1);

    int status = 0;
    std::unique_ptr<VeltoMacApp> velto;
    bool handedOver = false;
    bool heldElsewhere = false;
    std::optional<std::string> cannotStart;
    // Settings and keys named on the command line are kept nowhere another user controls: the folder
    // checked here is the one they go to, held for the whole run.
    std::optional<HeldPath> stateFolder;
    if (options.stateDirectory) {
        try {
            stateFolder = DesktopServices::holdStateFolder(*options.stateDirectory);
        } catch (const std::runtime_error& e) {
            cannotStart = e.what();
        }
    }
    if (!cannotStart && !VeltoMacApp::hasFlag(options.arguments, "--uitest-reset")) {
        // The hand-over comes first: a copy that gives way touches no keyring, portal, tray or network.
        const auto bus = SingleInstance::sessionBus();
        options.instance =
            std::make_unique<SingleInstance>(bus, SingleInstance::defaultFolder(options.stateDirectory));
        options.instance->stopWaitingWhen(
            [sessionEnd] { return sessionEnd->ended.load() || StopSignals::requested(); });
        QStringList arguments;
        for (const auto& argument : options.arguments)
            arguments << QString::fromStdString(argument);
        const bool claimed = options.instance->claim();
        handedOver = !claimed && options.instance->handOver(arguments);
        // The copy it waited for may have gone with the session, before this copy heard its own bus go.
        if (bus && !claimed && !handedOver && !sessionEnd->ended &&
            !busaddress::answers(SessionBusLoss::sessionAddress(), 1000ms))
            SessionBusLoss::connectionEnded(SessionBusLoss::sessionAddress(),
                                            "QtDBus's session connection: gone while the hand-over waited");
        heldElsewhere = !claimed && !handedOver && options.instance->heldElsewhere();
    }
    // A session that ends while Velto starts makes no more windows: their display may be going with it, and a
    // window made on a display that has gone would be drawn through a dead connection. The loss of the bus is
    // heard on the GUI thread's event loop, which does not turn while Velto starts: it is looked for here.
    options.mayMakeWindows = [sessionEnd] {
        if (StopSignals::requested() || sessionEnd->ended) return false;
        const auto address = SessionBusLoss::sessionAddress();
        if (sessionEnd->busWatched && !busaddress::isReachable(address)) {
            SessionBusLoss::connectionEnded(address, "gone while Velto started");
            return false;
        }
        return displayAnswers();
    };
    if (sessionEnd->ended) {
        // Before there is a hub log: the line goes where its lines would.
        sessionEnd->sayOnce(nullptr, printedLog);
    } else if (cannotStart) {
        say("cannot start: " + *cannotStart);
        status = 1;
    } else if (handedOver) {
        say("Velto is already running; it was brought to the front");
    } else if (heldElsewhere) {
        // Two copies on the same settings and keys would overwrite each other's.
        say("Velto is already running, but it did not answer; this copy leaves rather than run beside it");
        status = 1;
    } else {
        try {
            velto =
                std::make_unique<VeltoMacApp>(main.get_executor(), network.executor(), std::move(options));
        } catch (const std::exception& e) {
            say(std::string("cannot start: ") + e.what());
            status = 1;
        }
    }
    for (const auto& kept : keptFromLibraries)
        velto ? velto->hubLog()("files: " + kept) : say(kept);
    const std::function<void()> save = velto ? velto->lastSave() : [] {};
    if (velto) deadline.saveAtDeadline(save);
    endElsewhereSaving(save);

    bool terminated = false;
    // The delegate stops the hub; the settings window closes only while the display answers.
    const auto terminate = [&] {
        if (!velto || std::exchange(terminated, true)) return;
        StopDeadline::arm();
        velto->terminate(displayAnswers());
    };
    bool stopped = false;
    // The session's end, when it ended, is the hub log's last line: said once the hub has stopped.
    const auto hubLog = velto ? velto->hubLog() : nullptr;
    const auto sayWhySessionEnded = [&] { sessionEnd->sayOnce(hubLog, printedLog); };
    const auto stop = [&] {
        if (std::exchange(stopped, true)) return;
        StopDeadline::arm();
        endApplication(main, std::move(velto), network, sayWhySessionEnded);
    };
    // Without its display. At the session's end that is the session's way of ending, as in order as any:
    // status 0, the session's line last. Otherwise the display went from under a running session: status 1.
    leaveWithoutDisplay = [&] {
        claimTheEndWithoutDisplay();
        terminate();
        main.drainOwnWork(kOwnWorkWithoutDisplay);
        // While the hub still takes lines, the session's end is its last.
        endWithoutDisplay(*sessionEnd, printedLog, save, [&] {
            sayWhySessionEnded();
            main.drainOwnWork(200ms);
        });
    };
    // Also when the stop was asked for while the start ran, or while an event loop of a wait ran, which
    // quitting does not end.
    const auto stopping = [&] { return StopSignals::requested() || sessionEnd->ended; };
    if (velto && stopping() && !sessionEnd->ended)
        velto->hubLog()(start::stopAskedWhileStarting(StopSignals::signalNumber()));
    if (velto && !stopping()) {
        QObject::connect(velto.get(), &VeltoMacApp::quitRequested, &app, &SessionClient::quitEventLoop,
                         Qt::QueuedConnection);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, velto.get(), terminate);
        if (!velto->launch()) {
            say("Velto is already running; it was brought to the front");
        } else {
            // A stop asked for while it launched, perhaps heard by an event loop of its own that quitting
            // does not end, or a display that went meanwhile: the loop runs what launching queued, and then
            // ends in the ordinary way.
            if (stopping() || displayGone())
                QMetaObject::invokeMethod(
                    &app, [] { SessionClient::quitEventLoop(); }, Qt::QueuedConnection);
            deadline.started();
            QApplication::exec();
        }
    }
    deadline.started();
    stop();
    SessionBusLoss::setAnswer(nullptr);
    listening = nullptr;
    sessionClient.reset();
    xsmp.reset();
    busWatch.reset();
    leaveWithoutDisplay = nullptr;
    sessionBusWent = nullptr;
    {
        std::lock_guard lock(endElsewhereMutex);
        endElsewhere = nullptr;
    }
    // A display that went once the windows had: exit's handlers could still wait on its locks.
    if (displayGone()) {
        endOnce();
        // The hub has gone: its line goes where it would before there was one.
        endWithoutDisplay(*sessionEnd, printedLog);
    }
    // The writers end first, as stdout's may still ask for a stop; the signals' handling is put back before
    // their pipe goes.
    for (const auto& output : outputs(true))
        if (output) output->stop();
    signals.reset();
    stopSignals.reset();
    return status;
}

} // namespace velto
