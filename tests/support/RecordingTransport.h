#pragma once

// A Transport fake that records what is sent through it and can be told to fail sends.

#include "VeltoCore/link/DatagramQueue.h"
#include "VeltoCore/link/Transport.h"

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace velto::test {

class RecordingTransport final : public Transport {
public:
    // What happened, in order: "send", "close", "abort".
    struct Event {
        std::string what;
        Datagram datagram;
        bool operator==(const Event&) const = default;
    };

    asio::awaitable<void> sendDatagram(Datagram datagram) override {
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            failure = sendFailure_;
            if (!failure) events_.push_back({"send", std::move(datagram)});
        }
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    asio::awaitable<Datagram> receive() override { return inbound.pop(); }
    asio::awaitable<void> close() override {
        record("close");
        inbound.finish();
        co_return;
    }
    asio::awaitable<void> abort() override {
        record("abort");
        inbound.abort();
        co_return;
    }

    // Every later send throws `error` (nothing recorded); none to succeed again.
    void failSends(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        sendFailure_ = std::move(error);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Datagram> sent() const {
        std::vector<Datagram> out;
        for (auto& e : events())
            if (e.what == "send") out.push_back(e.datagram);
        return out;
    }

    // What receive() hands out; tests push into it.
    DatagramQueue inbound;

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(what), {}});
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::exception_ptr sendFailure_;
};

} // namespace velto::test
