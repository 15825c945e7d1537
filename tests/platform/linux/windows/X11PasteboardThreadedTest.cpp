/*
 * Reads text through X11Pasteboard from clipboard owners that live in this process but use X
 * connections of their own. A ClipboardOwner takes the CLIPBOARD selection when constructed,
 * answers requests on its thread, and loses the selection when its connection closes. The
 * pasteboard learns of a new owner with a delay, so the tests wait for changeCount to grow before
 * they read.
 */
#include "platform/linux/windows/X11Pasteboard.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace velto {
namespace {

using test::waitUntil;

// Another client owning the clipboard on its own connection and thread. It serves UTF8_STRING, in pieces
// (INCR) when the text is longer than `chunk`; a mute owner takes the selection and never answers.
class ClipboardOwner {
public:
    // The default chunk of 1,048,576 bytes lets the short test texts go out whole.
    ClipboardOwner(const std::string& displayName, std::string text, std::size_t chunk = 1 << 20,
                   bool mute = false)
        : display_(XOpenDisplay(displayName.c_str()))
        , text_(std::move(text))
        , chunk_(chunk) {
        // Never mapped: the window exists only to own the selection.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
        // Ownership is settled before the thread starts. From then on only that thread uses
        // display_, until the destructor has joined it.
        XSync(display_, False);
        if (!mute) thread_ = std::thread([this] { serve(); });
    }
    ~ClipboardOwner() {
        // The thread has to end before the connection it uses is closed. A mute owner has no
        // thread to join.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        XCloseDisplay(display_);
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    void serve() {
        while (!stop_) {
            // Polls because XNextEvent would block on an empty queue and the thread would not see
            // stop_.
            if (XPending(display_) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            // Writing a piece raises a property event as well, but with another state; only the
            // reader's deletion asks for more.
            if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete && incrementalTo_ &&
                event.xproperty.window == incrementalTo_ && event.xproperty.atom == incrementalProperty_)
                nextPiece();
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None tells the requestor that the conversion was refused, which is the answer for every
        // target but UTF8_STRING.
        reply.property = None;
        if (request.target == atom("UTF8_STRING")) {
            reply.property = request.property;
            // Sizes are in bytes, and a text of exactly chunk_ bytes still goes out whole.
            if (text_.size() > chunk_) {
                incrementalTo_ = request.requestor;
                incrementalProperty_ = request.property;
                offset_ = 0;
                // Must come before the INCR property is written, or the reader's first deletion
                // could be missed and the transfer would stall.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = long(text_.size());
                XChangeProperty(display_, request.requestor, request.property, atom("INCR"), 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
            } else {
                XChangeProperty(display_, request.requestor, request.property, atom("UTF8_STRING"), 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(text_.data()),
                                int(text_.size()));
            }
        }
        // Sent after the property is written, because the reader fetches it on this event.
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    // Each deletion by the reader asks for the next piece; an empty piece ends the transfer.
    void nextPiece() {
        // A text just over 300,000 bytes in pieces of 65,536 goes out as four full pieces, one of
        // about 37,900 and an empty one. The cut may fall inside a multi-byte character.
        const std::size_t n = std::min(chunk_, text_.size() - offset_);
        XChangeProperty(display_, incrementalTo_, incrementalProperty_, atom("UTF8_STRING"), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text_.data() + offset_),
                        int(n));
        XFlush(display_);
        offset_ += n;
        // Deleting the empty piece raises one more event, which serve then ignores.
        if (n == 0) incrementalTo_ = 0;
    }

    Display* display_;
    Window window_ = 0;
    std::string text_;
    std::size_t chunk_;
    Window incrementalTo_ = 0;
    Atom incrementalProperty_ = 0;
    std::size_t offset_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class X11PasteboardThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.isRunning()) GTEST_SKIP() << "Xvfb did not start";
        ASSERT_TRUE(pasteboard.isConnected());
    }
    test::XvfbServer server;
    // Declared after the server, so it is destroyed first, while its display still exists.
    X11Pasteboard pasteboard{{server.displayName(), std::chrono::milliseconds(300)}};
};

TEST_F(X11PasteboardThreadedTest, ReadsTheOwnersTextAndCountsEveryChange) {
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    EXPECT_EQ(pasteboard.changeCount(), 0);

    int64_t seen = 0;
    {
        ClipboardOwner owner(server.displayName(), "héllo ✓ \n");
        ASSERT_TRUE(waitUntil([&] { return pasteboard.changeCount() > seen; }));
        seen = pasteboard.changeCount();
        EXPECT_EQ(pasteboard.text(), "héllo ✓ \n");
        // Reading does not count as a change.
        EXPECT_EQ(pasteboard.changeCount(), seen);
        {
            // Takes the selection while the first owner is still alive, so this change is a
            // handover without an empty clipboard between.
            ClipboardOwner next(server.displayName(), "second");
            ASSERT_TRUE(waitUntil([&] { return pasteboard.changeCount() > seen; }));
            seen = pasteboard.changeCount();
            EXPECT_EQ(pasteboard.text(), "second");
        }
    }
    // The owner went away: the clipboard is empty, which is a change too.
    ASSERT_TRUE(waitUntil([&] { return pasteboard.changeCount() > seen; }));
    EXPECT_EQ(pasteboard.text(), std::nullopt);
}

TEST_F(X11PasteboardThreadedTest, LargeTextArrivesInPieces) {
    std::string large;
    // The running numbers make every stretch of the text different, so a lost, repeated or swapped
    // piece would show.
    for (int i = 0; large.size() < 300'000; ++i)
        large += std::to_string(i) + " ✓ ";
    ClipboardOwner owner(server.displayName(), large, 65'536);
    ASSERT_TRUE(waitUntil([&] { return pasteboard.changeCount() > 0; }));
    EXPECT_EQ(pasteboard.text(), large);
}

TEST_F(X11PasteboardThreadedTest, OwnerThatNeverAnswersReadsAsNoTextWithoutHoldingTheCaller) {
    ClipboardOwner owner(server.displayName(), "never sent", 1 << 20, true);
    ASSERT_TRUE(waitUntil([&] { return pasteboard.changeCount() > 0; }));
    // Asked twice while the owner keeps quiet: both calls return at once and share the one answer.
    std::mutex mutex;
    // Guarded by the mutex, as the callbacks may run on another thread.
    std::vector<std::optional<std::string>> answers;
    auto done = [&](std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(text));
    };
    pasteboard.readText(done);
    pasteboard.readText(done);
    {
        // The lock has its own block because the wait below takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers.empty()) << "a read waited for the owner on the caller's thread";
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 2;
    }));
    // Each call gets its own callback, and silence is reported as nullopt, not as an empty string.
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

} // namespace
} // namespace velto
