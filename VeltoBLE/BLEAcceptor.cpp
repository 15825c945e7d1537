/*
 * Runs the accepting handshake over a raw link against a deadline and pairs the sealed transport
 * with that raw link in one object; secure() is the same call behind the seam's type.
 */
#include "VeltoBLE/BLEAcceptor.h"

#include "net/WithDeadline.h"

#include <boost/asio/this_coro.hpp>

namespace velto {

BLEAcceptor::BLEAcceptor(std::shared_ptr<SleepClock> clock)
    : clock_(std::move(clock)) {}

asio::awaitable<std::shared_ptr<BLESecureLink>> BLEAcceptor::accept(std::shared_ptr<Transport> raw,
                                                                    KeyLookup keyFor, Duration timeout) {
    std::shared_ptr<EncryptedTransport> sealed;
    std::exception_ptr error;
    auto handshake = [raw, keyFor]() { return EncryptedTransport::accept(raw, keyFor); };
    try {
        sealed = co_await withDeadline(*clock_, timeout, handshake);
    } catch (...) {
        error = std::current_exception();
    }
    // The error is carried out of the catch block because co_await is not allowed inside one; with
    // throwing on cancellation turned off, the abort still runs when this task was cancelled.
    if (error) {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await raw->abort();
        std::rethrow_exception(error);
    }
    co_return std::make_shared<BLESecureLink>(std::move(sealed), std::move(raw));
}

asio::awaitable<std::shared_ptr<Transport>> BLEAcceptor::secure(std::shared_ptr<Transport> raw,
                                                                KeyLookup keyFor, Duration timeout) {
    co_return co_await accept(std::move(raw), std::move(keyFor), timeout);
}

} // namespace velto
