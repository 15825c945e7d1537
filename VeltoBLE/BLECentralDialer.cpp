/*
 * Takes the radio to a raw link through a chain of callbacks: discover, connect, find the service
 * and its characteristics, read the identity, subscribe, makeLink(). The pending run() sits in
 * settle_; while it is set, losing the peripheral starts a new scan, and makeLink() or a failure
 * takes it out once. Afterwards the same object carries the link's traffic: reliable sends pass a
 * gate and wait for each chunk's completion, unreliable ones pass a mailbox. Calls from other
 * tasks are posted to the radio's executor, where all state but the gate and the write counter is
 * touched.
 */
#include "VeltoBLE/BLECentralDialer.h"

#include "VeltoBLE/BLEIdentity.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "net/NetError.h"
#include "net/VeltoLog.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError::closed());
}

} // namespace

// ---- The gate

struct BLECentralDialer::SerialGate::Initiation {
    SerialGate* gate;

    // Runs when acquire() is awaited. A free gate is taken and the task completed at once;
    // otherwise the task is queued under a growing number, which keeps arrival order in the map.
    template <typename Handler> void operator()(Handler&& handler) const {
        CompletionOnce<> waiter(std::forward<Handler>(handler));
        std::unique_lock lock(gate->mutex_);
        if (!gate->busy_) {
            gate->busy_ = true;
            lock.unlock();
            waiter.succeed();
            return;
        }
        // The mutex stays held until the emplace below, so a cancel handler on another thread
        // blocks until the entry exists and cannot miss it.
        const uint64_t id = gate->nextWaiter_++;
        // The waiting task holds the dialer, and with it the gate, until it resumes.
        waiter.onCancel([gate = gate, id] {
            CompletionOnce<> taken;
            {
                std::lock_guard lock(gate->mutex_);
                const auto it = gate->waiters_.find(id);
                // No entry means release() has already granted the gate to this waiter, so the
                // cancellation must not fail it as well.
                if (it == gate->waiters_.end()) return;
                taken = std::move(it->second);
                gate->waiters_.erase(it);
            }
            taken.fail(cancellationError());
        });
        gate->waiters_.emplace(id, std::move(waiter));
    }
};

asio::awaitable<void> BLECentralDialer::SerialGate::acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>, CompletionOnce<>::Signature>(
        Initiation{this}, asio::use_awaitable);
}

// With waiters 3 and 5 queued, 3 is completed and 5 stays; busy_ does not drop in between, so a
// new acquire() cannot slip ahead.
void BLECentralDialer::SerialGate::release() {
    CompletionOnce<> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        // Handed straight to the oldest waiter: the gate stays taken.
        next = std::move(waiters_.begin()->second);
        waiters_.erase(waiters_.begin());
    }
    // Completed after the mutex is released, as in the cancel handler, so that code run by the
    // completion can use the gate again.
    next.succeed();
}

// ---- Running

struct BLECentralDialer::RunInitiation {
    std::shared_ptr<BLECentralDialer> self;

    // The settle handle travels to the radio's executor before start() stores it, since settle_
    // belongs to that executor. The cancel handler refers to the dialer weakly and does nothing
    // once it is gone.
    template <typename Handler> void operator()(Handler&& handler) const {
        Settle settle(std::forward<Handler>(handler));
        settle.onCancel([weak = std::weak_ptr<BLECentralDialer>(self)] {
            if (auto s = weak.lock()) s->cancel();
        });
        auto start = [self = self, settle = std::move(settle)]() mutable { self->start(std::move(settle)); };
        asio::post(self->radio_->executor(), std::move(start));
    }
};

struct BLECentralDialer::WriteInitiation {
    std::shared_ptr<BLECentralDialer> self;
    std::vector<uint8_t> chunk;

    template <typename Handler> void operator()(Handler&& handler) {
        WriteWait done(std::forward<Handler>(handler));
        const uint64_t id = self->nextWrite_++;
        done.onCancel([weak = std::weak_ptr<BLECentralDialer>(self), id] {
            auto s = weak.lock();
            if (!s) return;
            asio::post(s->radio_->executor(), [s, id] {
                // Checked on the executor, where the slot lives: a late cancellation of write 7
                // finds 8 there and leaves that write's waiter alone.
                if (!s->writeWaiter_ || s->writeWaiterID_ != id) return;
                auto waiter = std::move(s->writeWaiter_);
                waiter.fail(cancellationError());
            });
        });
        auto write = [self = self, chunk = std::move(chunk), done = std::move(done), id]() mutable {
            if (!self->candidate_ || !self->reliableCharacteristic_) {
                done.fail(closedError());
                return;
            }
            // Stored before the radio is called, so that a completion reported during the call
            // finds its waiter. The slot holds one write; the gate in sendReliable() keeps a
            // second message from replacing it.
            self->writeWaiter_ = std::move(done);
            self->writeWaiterID_ = id;
            self->radio_->writeValue(*self->candidate_, std::move(chunk), *self->reliableCharacteristic_,
                                     GattWriteType::withResponse);
        };
        asio::post(self->radio_->executor(), std::move(write));
    }
};

// shared_from_this() needs the dialer to be owned by a shared_ptr. make_shared needs a public
// constructor, so the private Token type is what steers callers here.
std::shared_ptr<BLECentralDialer> BLECentralDialer::make(std::shared_ptr<CentralRadio> radio,
                                                         IdempotencyKey macDeviceID, Log log) {
    return std::make_shared<BLECentralDialer>(Token{}, std::move(radio), macDeviceID, std::move(log));
}

BLECentralDialer::BLECentralDialer(Token, std::shared_ptr<CentralRadio> radio, IdempotencyKey macDeviceID,
                                   Log log)
    : radio_(std::move(radio))
    , macDeviceID_(macDeviceID)
    , log_(std::move(log)) {}

asio::awaitable<std::shared_ptr<BLERawLink>>
BLECentralDialer::establish(std::shared_ptr<CentralRadio> radio, IdempotencyKey macDeviceID, Log log) {
    auto dialer = make(std::move(radio), macDeviceID, std::move(log));
    co_return co_await dialer->run();
}

asio::awaitable<std::shared_ptr<BLERawLink>> BLECentralDialer::run() {
    return asio::async_initiate<const asio::use_awaitable_t<>, Settle::Signature>(
        RunInitiation{shared_from_this()}, asio::use_awaitable);
}

void BLECentralDialer::cancel() {
    asio::post(radio_->executor(),
               [self = shared_from_this()] { self->tearDown(BLEError(BLEError::Case::linkDied)); });
}

void BLECentralDialer::start(Settle settle) {
    settle_ = std::move(settle);
    usingRadio_ = true;
    // Set before the radio starts, so the first state report has somewhere to go. With a radio
    // already started, the present state is acted on below instead of waiting for a change to be
    // reported.
    radio_->setDelegate(weak_from_this());
    if (!radio_->hasStarted()) {
        radio_->start();
        return;
    }
    if (radio_->state() == RadioState::poweredOn) {
        log_("ble: warm radio - scanning");
        scan();
    } else {
        radioStateChanged(radio_->state());
    }
}

void BLECentralDialer::scan() {
    radio_->scanForPeripherals(BLESpec::serviceUUID());
}

void BLECentralDialer::fail(RadioState state) {
    const auto kind = state == RadioState::unsupported    ? BLEError::Case::unsupported
                      : state == RadioState::unauthorized ? BLEError::Case::notAuthorized
                                                          : BLEError::Case::bluetoothOff;
    // Moving settle_ out makes this happen once: a second refusal, or one after the link was
    // handed out, finds nothing to fail.
    if (auto settle = std::move(settle_)) settle.fail(std::make_exception_ptr(BLEError(kind)));
}

void BLECentralDialer::radioStateChanged(RadioState state) {
    switch (state) {
    case RadioState::unsupported:
        log_("ble: unsupported");
        fail(state);
        break;
    case RadioState::unauthorized:
        log_("ble: not authorized");
        fail(state);
        break;
    case RadioState::poweredOff:
        log_("ble: radio off");
        fail(state);
        break;
    case RadioState::poweredOn:
        log_("ble: radio on - scanning");
        scan();
        break;
    // Passing states: run() stays pending until a later report decides.
    case RadioState::unknown:
    case RadioState::resetting:
        log_(fmt::format("ble: radio state {} - waiting", int(state)));
        break;
    }
}

// ---- Choosing and walking a peripheral

void BLECentralDialer::didDiscover(const PeripheralID& peripheral) {
    // One peripheral at a time: others found meanwhile are ignored until candidate_ is cleared.
    // Rejected ones stay refused for the dialer's life, or each new scan could pick the same wrong
    // one again.
    if (candidate_ || rejected_.contains(peripheral)) return;
    candidate_ = peripheral;
    radio_->setPeripheralDelegate(peripheral, weak_from_this());
    radio_->stopScan();
    log_("ble: found a Velto peripheral - connecting");
    radio_->connect(peripheral);
}

void BLECentralDialer::didConnect(const PeripheralID& peripheral) {
    log_("ble: connected - walking the service");
    radio_->discoverServices(peripheral, {BLESpec::serviceUUID()});
}

void BLECentralDialer::didFailToConnect(const PeripheralID&, std::optional<std::string> error) {
    log_(fmt::format("ble: connect failed - {} - rescanning",
                     error ? *error : std::string("no reason given")));
    // Not added to rejected_, so the same peripheral may be tried again on the next scan.
    candidate_.reset();
    scan();
}

// A link already handed out has its inbound side finished, and a pending write fails. settle_ is
// still set only when the loss came before the link was up, and only then does the search resume.
void BLECentralDialer::didDisconnect(const PeripheralID&, std::optional<std::string> error) {
    log_(fmt::format("ble: disconnected - {}", error ? *error : std::string("cleanly")));
    if (auto link = link_.lock()) link->finishInbound();
    link_.reset();
    if (auto waiter = std::move(writeWaiter_)) waiter.fail(closedError());
    candidate_.reset();
    subscribed_.clear();
    if (settle_) {
        log_("ble: rescanning");
        scan();
    }
}

void BLECentralDialer::servicesDiscovered(const PeripheralID& peripheral,
                                          std::vector<RemoteService> services) {
    const auto it = std::find_if(services.begin(), services.end(),
                                 [](const RemoteService& s) { return s.uuid == BLESpec::serviceUUID(); });
    if (it == services.end()) {
        log_("ble: no Velto service on that peripheral - dismissing");
        dismiss(peripheral);
        return;
    }
    radio_->discoverCharacteristics(
        peripheral, *it, {BLESpec::identityUUID(), BLESpec::reliableUUID(), BLESpec::unreliableUUID()});
}

void BLECentralDialer::characteristicsDiscovered(const PeripheralID& peripheral, const RemoteService&,
                                                 std::vector<RemoteCharacteristic> characteristics) {
    auto first = [&](const BLEUUID& uuid) -> std::optional<RemoteCharacteristic> {
        const auto it = std::find_if(characteristics.begin(), characteristics.end(),
                                     [&](const RemoteCharacteristic& c) { return c.uuid == uuid; });
        if (it == characteristics.end()) return std::nullopt;
        return *it;
    };
    const auto identity = first(BLESpec::identityUUID());
    const auto reliable = first(BLESpec::reliableUUID());
    const auto unreliable = first(BLESpec::unreliableUUID());
    if (!identity || !reliable || !unreliable) {
        log_("ble: the service is missing characteristics - dismissing");
        dismiss(peripheral);
        return;
    }
    reliableCharacteristic_ = reliable;
    unreliableCharacteristic_ = unreliable;
    log_("ble: reading the peripheral's identity");
    radio_->readValue(peripheral, *identity);
}

void BLECentralDialer::dismiss(const PeripheralID& peripheral) {
    // Recorded before the new scan begins, so that didDiscover() skips this peripheral when it
    // shows up again.
    rejected_.insert(peripheral);
    candidate_.reset();
    subscribed_.clear();
    reliableCharacteristic_.reset();
    unreliableCharacteristic_.reset();
    if (usingRadio_) {
        radio_->cancelConnection(peripheral);
        scan();
    }
}

void BLECentralDialer::valueUpdated(const PeripheralID& peripheral,
                                    const RemoteCharacteristic& characteristic,
                                    std::optional<std::vector<uint8_t>> value) {
    // Reads and notifications arrive through this one callback and are told apart by
    // characteristic. An identity read that brings no value counts as a mismatch.
    if (characteristic.uuid == BLESpec::identityUUID()) {
        std::optional<BLEIdentity> identity;
        if (value) identity = BLEIdentity::decode(*value);
        // Only the identifier decides; the name may be anything.
        if (!identity || identity->deviceID != macDeviceID_) {
            log_("ble: identity did not match the Mac asked for - dismissing");
            dismiss(peripheral);
            return;
        }
        if (!reliableCharacteristic_ || !unreliableCharacteristic_) return;
        log_("ble: identity matched - subscribing both channels");
        radio_->setNotifyValue(peripheral, true, *reliableCharacteristic_);
        radio_->setNotifyValue(peripheral, true, *unreliableCharacteristic_);
    } else if (characteristic.uuid == BLESpec::reliableUUID()) {
        auto link = link_.lock();
        if (value && link) link->receiveReliable(*value);
    } else if (characteristic.uuid == BLESpec::unreliableUUID()) {
        auto link = link_.lock();
        if (value && link) link->receiveUnreliable(std::move(*value));
    }
}

void BLECentralDialer::notificationStateUpdated(const PeripheralID& peripheral,
                                                const RemoteCharacteristic& characteristic,
                                                std::optional<std::string> error) {
    if (error) {
        dismiss(peripheral);
        return;
    }
    subscribed_.insert(characteristic.uuid);
    // The two confirmations may come in either order; the second completes the pair. The link and
    // settle_ checks keep a repeated confirmation from building another link.
    if (!subscribed_.contains(BLESpec::reliableUUID()) || !subscribed_.contains(BLESpec::unreliableUUID()) ||
        link_.lock() || !settle_)
        return;
    log_("ble: both channels subscribed - link up");
    makeLink(peripheral);
}

void BLECentralDialer::makeLink(const PeripheralID& peripheral) {
    auto self = shared_from_this();
    BLERawLink::Plumbing plumbing;
    plumbing.sendReliable = [self](std::vector<uint8_t> bytes) {
        return sendReliable(self, std::move(bytes));
    };
    plumbing.sendUnreliable = [self](std::vector<uint8_t> bytes) {
        asio::post(self->radio_->executor(),
                   [self, bytes = std::move(bytes)]() mutable { self->sendUnreliable(std::move(bytes)); });
    };
    // A close and an abort end the link alike here.
    plumbing.end = [self](bool) { asio::post(self->radio_->executor(), [self] { self->endLink(); }); };
    auto link = std::make_shared<BLERawLink>(radio_->name(peripheral).value_or("Mac"), std::move(plumbing));
    // Held weakly because the plumbing's closures own the dialer; a strong pointer back would keep
    // both alive for good. Set before the waiter is completed, so inbound values already find the
    // link when the caller resumes.
    link_ = link;
    auto settle = std::move(settle_);
    settle.succeed(std::move(link));
}

// settle_ is emptied first, so a didDisconnect() that follows the cancelled connection does not
// scan again. Before start() has run, usingRadio_ is false and the radio is left alone.
void BLECentralDialer::tearDown(BLEError error) {
    if (auto settle = std::move(settle_)) settle.fail(std::make_exception_ptr(error));
    if (auto waiter = std::move(writeWaiter_)) waiter.fail(closedError());
    if (usingRadio_) radio_->stopScan();
    if (candidate_ && usingRadio_) radio_->cancelConnection(*candidate_);
    candidate_.reset();
    if (auto link = link_.lock()) link->finishInbound();
    link_.reset();
}

// ---- The reliable lane

asio::awaitable<void> BLECentralDialer::sendReliable(std::shared_ptr<BLECentralDialer> self,
                                                     std::vector<uint8_t> bytes) {
    // Held for the whole message, so the chunks of two messages do not interleave. A wait that is
    // cancelled here throws before the try block and skips release(), since this task never got
    // the gate.
    co_await self->reliableSerial_.acquire();
    std::exception_ptr error;
    try {
        co_await sendChunks(self, std::move(bytes));
    } catch (...) {
        error = std::current_exception();
    }
    self->reliableSerial_.release();
    if (error) std::rethrow_exception(error);
}

// A coroutine of its own so that sendChunks() can run it on the radio's executor, where candidate_
// has to be read.
asio::awaitable<std::size_t> BLECentralDialer::reliableWriteLength(std::shared_ptr<BLECentralDialer> self) {
    co_return self->candidate_
        ? self->radio_->maximumWriteValueLength(*self->candidate_, GattWriteType::withResponse)
        : writeLengthWithoutPeripheral;
}

asio::awaitable<void> BLECentralDialer::sendChunks(std::shared_ptr<BLECentralDialer> self,
                                                   std::vector<uint8_t> bytes) {
    const std::size_t limit =
        co_await awaitOnStrand(self->radio_->executor(), reliableWriteLength(self), nullptr);
    // The floor keeps the loop moving even for a limit of 0. With a limit of 180, 400 bytes go out
    // as 180, 180 and 40; an empty message writes nothing.
    const std::size_t chunk = std::max(limit, minimumWriteLength);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto from = bytes.begin() + std::ptrdiff_t(at);
        std::vector<uint8_t> piece(from, from + std::ptrdiff_t(std::min(chunk, bytes.size() - at)));
        // The next piece waits for this one's completion report; a failure leaves the rest unsent,
        // with earlier pieces already written.
        co_await self->writeChunk(std::move(piece));
    }
}

asio::awaitable<void> BLECentralDialer::writeChunk(std::vector<uint8_t> chunk) {
    return asio::async_initiate<const asio::use_awaitable_t<>, WriteWait::Signature>(
        WriteInitiation{shared_from_this(), std::move(chunk)}, asio::use_awaitable);
}

// Completes the write in flight. The slot is empty when a disconnect or a teardown has already
// failed the waiter, and the report is then dropped.
void BLECentralDialer::writeCompleted(const PeripheralID&, std::optional<std::string> error) {
    auto waiter = std::move(writeWaiter_);
    if (!waiter) return;
    if (error)
        waiter.fail(std::make_exception_ptr(NetError::connectionFailed(*error)));
    else
        waiter.succeed();
}

// ---- The unreliable lane

void BLECentralDialer::sendUnreliable(std::vector<uint8_t> datagram) {
    mailbox_.push(std::move(datagram));
    drainUnreliable();
}

void BLECentralDialer::readyToSendWriteWithoutResponse(const PeripheralID&) {
    drainUnreliable();
}

void BLECentralDialer::drainUnreliable() {
    if (!candidate_ || !unreliableCharacteristic_) return;
    const std::size_t limit = radio_->maximumWriteValueLength(*candidate_, GattWriteType::withoutResponse);
    // Readiness is asked before each pop, so a datagram stays in the mailbox while the radio
    // cannot accept it.
    while (radio_->canSendWriteWithoutResponse(*candidate_) && !mailbox_.isEmpty()) {
        auto datagram = *mailbox_.popFirst();
        // Longer than one write: dropped, not split.
        if (datagram.size() <= limit)
            radio_->writeValue(*candidate_, std::move(datagram), *unreliableCharacteristic_,
                               GattWriteType::withoutResponse);
    }
    // The count reported becomes the new base: a first report at 205 puts the next at 405 or
    // later.
    if (mailbox_.shedCount() >= shedsReported_ + shedReportEvery) {
        shedsReported_ = mailbox_.shedCount();
        VeltoLog::ble(fmt::format("central: {} unreliable datagrams shed so far", shedsReported_));
    }
}

// Only asks for the disconnect; didDisconnect() finishes the link and clears the state when the
// radio reports it.
void BLECentralDialer::endLink() {
    if (candidate_ && usingRadio_) radio_->cancelConnection(*candidate_);
}

} // namespace velto
