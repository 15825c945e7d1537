#pragma once

// Wakes one listening loop. One listener at a time: opening a new one ends the old. Signals that arrive
// while the listener is busy collapse into a single pending wake-up.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velto {

namespace asio = boost::asio;

class FlushSignal final {
public:
    // Names one open(), so a listener that was replaced cannot end its successor.
    struct Token {
        uint64_t generation = 0;
        bool operator==(const Token&) const = default;
    };

    // One listener's stream of empty ticks, holding at most one undelivered tick. Move-only; dropping it
    // ends the stream, after which signal() reports that nobody got the tick.
    class Ticks {
    public:
        Ticks(Ticks&&) noexcept = default;
        Ticks& operator=(Ticks&& other) noexcept;
        ~Ticks();

        // The next tick: true when one came, false once the stream has ended and its pending tick (if any)
        // has been taken. Throws the cancellation error when the listening task is cancelled, which also ends
        // the stream. One wait at a time.
        asio::awaitable<bool> next();

    private:
        friend class FlushSignal;
        struct Stream;
        explicit Ticks(std::shared_ptr<Stream> stream);
        std::shared_ptr<Stream> stream_;
    };

    struct Opened {
        Ticks ticks;
        Token token;
    };

    FlushSignal() = default;
    // Ends the current listener's stream.
    ~FlushSignal();
    FlushSignal(const FlushSignal&) = delete;
    FlushSignal& operator=(const FlushSignal&) = delete;

    // A new listener; any earlier one's stream ends.
    Opened open();
    // Wakes the listener. False with no listener, or when its stream has already ended; true otherwise, also
    // when the tick only replaced a pending one.
    bool signal();
    // Ends the listener opened with `token`; a token from an older open() changes nothing.
    void close(Token token);

    bool hasListener() const;
    bool isArmed() const { return hasListener(); }

private:
    mutable std::mutex mutex_;
    uint64_t generation_ = 0;
    std::shared_ptr<Ticks::Stream> listener_;
};

} // namespace velto

template <> struct std::hash<velto::FlushSignal::Token> {
    std::size_t operator()(const velto::FlushSignal::Token& t) const noexcept {
        return std::hash<uint64_t>{}(t.generation);
    }
};
