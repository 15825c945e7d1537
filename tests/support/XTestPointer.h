#pragma once

// The pointer as a mouse moves it: presses, moves and releases sent through XTest on a display. They are
// sent from a thread of their own, so the program under test may sit in a drag's own event loop (which
// returns only at the release) while they arrive.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {

struct PointerStep {
    // `wait` holds the next steps back until `until` answers true (for at most 10 seconds), as a person's
    // hand waits to see the drag picked up before it moves on: a program slowed by a busy machine takes
    // the steps before it in first.
    enum class Kind { move, press, release, wait };
    Kind kind = Kind::move;
    // Screen coordinates of a move.
    int x = 0;
    int y = 0;
    // Asked on the sending thread.
    std::function<bool()> until = {};
};

class XTestPointer {
public:
    // `pace` is the pause after each step: the program takes each event in before the next one comes.
    explicit XTestPointer(const std::string& displayName,
                          std::chrono::milliseconds pace = std::chrono::milliseconds(20));
    ~XTestPointer();
    XTestPointer(const XTestPointer&) = delete;
    XTestPointer& operator=(const XTestPointer&) = delete;

    bool isOpen() const { return !displayName_.empty(); }
    // Starts sending the steps in order and returns at once; a send still running is finished first.
    void send(std::vector<PointerStep> steps);
    // Whether every step of the last send has gone out.
    bool sent() const { return sent_; }

    // To `from`, press, `moves` moves in a straight line to `to`, release.
    static std::vector<PointerStep> drag(int fromX, int fromY, int toX, int toY, int moves = 12);
    // `moves` moves in a straight line from one point to another, no button held.
    static std::vector<PointerStep> glide(int fromX, int fromY, int toX, int toY, int moves = 8);

private:
    void finish();

    std::string displayName_;
    std::chrono::milliseconds pace_;
    std::thread worker_;
    std::atomic<bool> sent_{true};
};

} // namespace velto::test
