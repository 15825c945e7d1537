/*
 * Seals a freshly dialled raw link and bounds the whole sequence by one deadline. dial() hands
 * withDeadline() a closure that starts findAndSeal(): first the central dialer's raw link, then
 * the handshake over it, then both wrapped together. One timeout therefore covers the search,
 * which can go on rescanning without end, as well as the sealing.
 */
#include "VeltoBLE/BLEDialer.h"

#include "VeltoCore/runtime/TaskHandle.h"
#include "net/WithDeadline.h"

#include <boost/asio/this_coro.hpp>

namespace velto {

namespace {

asio::awaitable<std::shared_ptr<BLESecureLink>> findAndSeal(std::shared_ptr<CentralRadio> radio,
                                                            IdempotencyKey macDeviceID,
                                                            IdempotencyKey deviceID, SymmetricKey key,
                                                            BLECentralDialer::Log log) {
    // The link's plumbing keeps the dialer alive from here on.
    std::shared_ptr<BLERawLink> raw =
        co_await BLECentralDialer::establish(std::move(radio), macDeviceID, log);
    log("ble: sealing the link");
    std::shared_ptr<EncryptedTransport> sealed;
    std::exception_ptr error;
    try {
        sealed = co_await EncryptedTransport::dial(raw, std::move(key), deviceID);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        log("ble: sealing failed - " + describeError(error));
        // Without this a cancelled task would throw at the next co_await, and the raw link would
        // be left without its abort.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await raw->abort();
        std::rethrow_exception(error);
    }
    log("ble: sealed");
    co_return std::make_shared<BLESecureLink>(std::move(sealed), std::move(raw));
}

} // namespace

namespace BLEDialer {

asio::awaitable<std::shared_ptr<BLESecureLink>> dial(std::shared_ptr<CentralRadio> radio, SleepClock& clock,
                                                     IdempotencyKey macDeviceID, IdempotencyKey deviceID,
                                                     SymmetricKey key, Duration timeout,
                                                     BLECentralDialer::Log log) {
    // Captures copies, so the steps do not depend on dial()'s parameters; clock stays a reference
    // and must outlive the call.
    auto steps = [radio, macDeviceID, deviceID, key, log]() {
        return findAndSeal(radio, macDeviceID, deviceID, key, log);
    };
    co_return co_await withDeadline(clock, timeout, steps);
}

} // namespace BLEDialer

} // namespace velto
