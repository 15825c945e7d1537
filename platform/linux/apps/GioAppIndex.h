#pragma once

// Every GIO look-up among the installed applications goes through here: all of them, the default one for a
// link or a type, one by ID, every GDesktopAppInfo made (from a file or a key file), and the launches that
// start from them. GIO first reads every application folder into one index, going into each sub-folder
// through links with no end (GLib 2.74): a link there that leads back up, to "/" or to "/proc" makes that
// read go on until memory runs out, with GIO's lock held. So before each look-up the folders are walked as
// GIO walks them, within bounds, and past them the look-up is not made. GIO reads the folders again only
// after they changed, and the walk comes right before every look-up. GIO also reads every entry and its lists
// of default apps by name, whatever they are: a pipe there (or a socket, a device) would hold that read, and
// its lock, until something writes to it, and it reads each whole, so the walk refuses those, and files
// larger than any entry or list is, too.
//
// The walk and the look-up both run on one thread of GIO's own, never the caller's: a folder on a network
// mount that stalls, or a pipe put there since the walk, holds that thread and GIO's lock, and the caller
// hears within its bound that GIO cannot tell now; a look-up that is only slow (GIO reading many entries,
// or waiting for a CPU on a busy machine) is waited for (HeldWait.h). Nothing else calls GIO's look-ups, so
// nothing else waits on that lock. While a look-up a caller gave up on has not ended, later ones are refused
// at once; that thread is nudged meanwhile (a signal of its own, SA_RESTART), so that an open of a pipe whose
// name is gone since is made again, finds nothing and lets GIO go on. Once it ends, look-ups are made again.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

struct GioAppIndex {
    // How deep below an application folder and how many folders the walk goes; each way to a folder counts,
    // as GIO goes each.
    static constexpr int maxDepth = 16;
    static constexpr size_t maxFolders = 1000;
    // The largest entry or list of default apps GIO is let read: far more than any holds.
    static constexpr size_t maxFileBytes = 16 << 20;

    // Why GIO could not index `folders`; none when it could. Runs on the caller's thread: the look-ups run
    // it on GIO's.
    static std::optional<std::string> whyNot(const std::vector<std::filesystem::path>& folders);

    // How long a caller waits for a look-up, and for a launch (a fork, and the exec waited for), held by
    // what it reads or waits for.
    static constexpr std::chrono::milliseconds kLookUpBound{1500};
    static constexpr std::chrono::milliseconds kLaunchBound{5000};

    // Walks the XDG application folders and, if GIO could index them, makes `lookUp` on GIO's thread; waits
    // for both at most `bound`. None once `lookUp` has run; else why not (GIO cannot index the folders, it
    // did not answer in time, an earlier look-up has not ended), said in the log once for each time it
    // begins. `lookUp` keeps what it writes to alive itself (shared), since it may end after the caller
    // stopped waiting; it is destroyed on GIO's thread.
    static std::optional<std::string> lookUpWithin(std::function<void()> lookUp,
                                                   std::chrono::milliseconds bound = kLookUpBound);

    // lookUpWithin for a look-up with an answer: `answer` takes what `lookUp` returned once it has run, and
    // stays as it was otherwise.
    template <class Answer, class LookUp>
    static std::optional<std::string> answerWithin(Answer& answer, LookUp lookUp,
                                                   std::chrono::milliseconds bound = kLookUpBound) {
        auto kept = std::make_shared<std::optional<Answer>>();
        if (auto why = lookUpWithin([kept, lookUp = std::move(lookUp)] { *kept = lookUp(); }, bound))
            return why;
        if (*kept) answer = std::move(**kept);
        return std::nullopt;
    }
};

} // namespace velto
