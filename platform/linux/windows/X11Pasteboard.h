#pragma once

// The X11 CLIPBOARD selection as the deck's pasteboard: its text read as UTF-8 from whichever client owns
// it, and a change count that a thread of its own raises on every XFixes selection notification (a new
// owner, or the owner's window or connection gone). Reads asked for with readText() run on a second thread
// of its own, so an owner that is slow to answer holds up nobody but that thread; reads asked for while one
// runs share its answer.

#include "VeltoMacKit/actions/DeckDesktop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct _XDisplay;

namespace velto {

class X11Pasteboard final : public Pasteboard {
public:
    struct Options {
        // $DISPLAY when empty.
        std::string displayName;
        // An owner that has not answered by then counts as holding no text.
        std::chrono::milliseconds timeout{500};
    };

    // Without a display (or without XFixes for the count) the clipboard reads as empty and never changes.
    explicit X11Pasteboard(Options options);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    bool isConnected() const { return reader_ != nullptr; }

    void readText(TextHandler done) override;
    int64_t changeCount() override { return changes_.load(); }
    // Reads the text on the calling thread, waiting for the owner up to the timeout.
    std::optional<std::string> text();

private:
    // Waits for an event of `type` on the reader's window; false when the time runs out.
    bool awaitEvent(int type, void* event, std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> readIncrementally(unsigned long property,
                                                 std::chrono::steady_clock::time_point deadline);
    void watch();
    void serveReads();

    Options options_;
    std::mutex mutex_;
    _XDisplay* reader_ = nullptr;
    unsigned long window_ = 0;
    _XDisplay* watcher_ = nullptr;
    int fixesEventBase_ = 0;
    int wakeFd_ = -1;
    std::atomic<int64_t> changes_{0};
    std::thread thread_;

    std::mutex readsMutex_;
    std::condition_variable readsWake_;
    std::vector<TextHandler> reads_;
    bool stopping_ = false;
    std::thread readThread_;
};

} // namespace velto
