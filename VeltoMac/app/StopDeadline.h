#pragma once

// How the application is asked to stop from outside, and how long that stop may take.

#include "VeltoCore/base/OutputWriter.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace velto {

// Bounds the stop. From the first SIGINT, SIGTERM or SIGHUP, or the first step of a stop, the process has
// `limit` to end, and no more than `withoutDisplay` once `displayGone` says so; past that it waits for
// something that will not answer (a thread of Qt's waiting on the dead display's lock, an outside call, a
// reader that stopped reading), so what must outlive it is saved and it ends there with status 1. That way
// out takes no lock another thread may hold: its words go to stderr without waiting, and nothing is flushed.
class StopDeadline {
public:
    StopDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds withoutDisplay,
                 std::function<bool()> displayGone, std::function<void()> save);
    // Ends the watch: the stop has ended.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // Starts the deadline; from any thread and from a signal handler, any number of times.
    static void arm();

private:
    void watch();

    std::chrono::milliseconds limit_;
    std::chrono::milliseconds withoutDisplay_;
    std::function<bool()> displayGone_;
    std::function<void()> save_;
    NonBlockingOutput errors_;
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
