#pragma once

// How the application is asked to stop from outside, and how long that stop may take.

#include "VeltoCore/base/OutputWriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velto {

// Bounds the stop. From the first SIGINT, SIGTERM or SIGHUP, or the first step of a stop, the process has
// `limit` to end, and no more than `withoutDisplay` once `displayGone` says so; past that it waits for
// something that will not answer (a thread of Qt's waiting on the dead display's lock, an outside call, a
// reader that stopped reading, a start held up by a file that never answers), so what must outlive it is
// saved and it ends there with status 1. That way out takes no lock another thread may hold: its words go to
// stderr without waiting, and nothing is flushed. The save itself may wait on one (the settings' writer stuck
// on a home that stalls holds the lock every save takes): it runs on a thread kept for it, and the way out
// waits for it a second at most. Made first thing in the program, before any file is read, so that a start
// that does not come back is bounded too.
class StopDeadline {
public:
    StopDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds withoutDisplay,
                 std::function<bool()> displayGone);
    // Ends the watch: the stop has ended.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // What must outlive the process, run on the way out at the deadline; from the owner's thread, once the
    // application that has it exists (nothing is saved before). Set once; later calls are ignored.
    void saveAtDeadline(std::function<void()> save);
    // The start has come back: a deadline met from now on is the stop's, not the start's.
    void started();

    // Starts the deadline; from any thread and from a signal handler, any number of times.
    static void arm();

private:
    void watch();
    void keepSaving();

    std::chrono::milliseconds limit_;
    std::chrono::milliseconds withoutDisplay_;
    std::function<bool()> displayGone_;
    // Published to the watch once set; kept until the watch has ended.
    std::unique_ptr<std::function<void()>> saveHeld_;
    std::atomic<const std::function<void()>*> save_{nullptr};
    std::atomic<bool> started_{false};
    NonBlockingOutput errors_;
    // The deadline's save, told by the watch and telling it back; ended by the destructor.
    std::mutex savingMutex_;
    std::condition_variable savingChanged_;
    bool saveNow_ = false;
    bool saved_ = false;
    bool stopSaving_ = false;
    std::thread saver_;
    std::thread thread_;
};

// SIGINT, SIGTERM and SIGHUP (unless started under nohup) ask for the orderly stop: the handler only writes a
// byte into a pipe that the event loop watches (descriptor()) and arms the stop's deadline. One at a time;
// its owner keeps it until the stop has ended.
class StopSignals {
public:
    StopSignals();
    // Puts back the signals' handling as it was before the pipe goes, so that a late signal writes into no
    // descriptor that has taken the pipe's number since.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a stop was asked for; -1 when the pipe could not be made.
    int descriptor() const;
    // Takes the requests read so far.
    void drain();
    // Asks for the stop as a signal does; from any thread.
    static void request();
    // Whether a stop was asked for, by a signal or request(), since the program started.
    static bool requested();
    // The signal that asked for it (SIGTERM, SIGINT, SIGHUP); 0 when none did.
    static int signalNumber();

    // A reader that has gone is told by EPIPE, to the writer that met it, rather than by SIGPIPE, which would
    // end the process without its stop. A handler that does nothing rather than SIG_IGN, which the programs
    // this one starts would inherit: theirs is the default again as they exec.
    static void takeBrokenPipesAsErrors();

private:
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
    struct sigaction previousHangUp_ {};
};

} // namespace velto
