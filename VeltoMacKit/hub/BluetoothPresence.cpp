#include "VeltoMacKit/hub/BluetoothPresence.h"

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "net/SecureLinkError.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

asio::awaitable<std::optional<SymmetricKey>> keyOnMain(std::weak_ptr<BluetoothPresence::Context> weak,
                                                       IdempotencyKey phone) {
    auto context = weak.lock();
    if (!context) co_return std::nullopt;
    co_return co_await context->keyFor(phone);
}

} // namespace

BluetoothPresence::BluetoothPresence(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

void BluetoothPresence::update() {
    if (context_.bluetoothChosen()) {
        if (!context_.listening() || server_ || !ports_.factory) return;
        if (!watchingRenewal_) {
            watchingRenewal_ = true;
            // Told on the factory's thread; the hub is held weakly, so a report after it has gone is dropped.
            ports_.factory->watchRenewal(
                [weak = weakPart(context_.owner(), this), main = tasks_.mainExecutor()] {
                    asio::post(main, [weak] {
                        if (auto self = weak.lock()) self->renew();
                    });
                });
        }
        auto made = ports_.factory->makeServer(ports_.deviceID, ports_.displayName);
        // No server at all (no system bus): said as a server says it, and asked again at the next update.
        if (const auto* unavailable = std::get_if<BluetoothUnavailable>(&made)) {
            tellUnavailable(unavailable->reason);
            setUnavailable(unavailable->reason);
            return;
        }
        auto server = std::get<std::shared_ptr<BluetoothServerSeam>>(std::move(made));
        // A new server has said nothing yet.
        setUnavailable(std::nullopt);
        server_ = server;
        server->watchAvailability(
            [weak = weakPart(context_.owner(), this), main = tasks_.mainExecutor(),
             from = std::weak_ptr<BluetoothServerSeam>(server)](std::optional<std::string> unavailable) {
                asio::post(main, [weak, from, unavailable = std::move(unavailable)] {
                    if (auto self = weak.lock()) self->noteAvailability(from, unavailable);
                });
            });
        server->start();
        context_.log("bluetooth: advertising the reduced path");
        auto loop = tasks_.spawn("bluetooth accept loop",
                                 [weak = weakPart(context_.owner(), this), server, acceptor = ports_.acceptor,
                                  main = tasks_.mainExecutor()]() -> asio::awaitable<void> {
                                     co_await acceptLinks(weak, server, acceptor, main);
                                 });
        acceptTask_ = std::move(loop);
        return;
    }
    if (server_) {
        stop();
        context_.log("bluetooth: no longer advertising - the path moved off it");
    }
    setUnavailable(std::nullopt);
    // Chosen again, the reason is said again.
    toldUnavailable_.reset();
    renewalPending_ = false;
}

void BluetoothPresence::renew() {
    // Bluetooth off the chosen path, or no server could be made before the loss: nothing to take up again.
    if (!server_ && !renewalPending_) return;
    context_.log("bluetooth: the system bus is back - publishing to BlueZ again");
    stop();
    // The next loss is news again, and is said.
    toldUnavailable_.reset();
    update();
    // The bus gone again before a server could be made: the next return tries again.
    renewalPending_ = !server_ && unavailable_.has_value();
}

void BluetoothPresence::tellUnavailable(const std::optional<std::string>& unavailable) {
    // Said once, not again by every later server while nothing has changed.
    if (unavailable && unavailable != toldUnavailable_)
        context_.log(fmt::format("Bluetooth LE unavailable: {}", *unavailable));
    toldUnavailable_ = unavailable;
}

void BluetoothPresence::noteAvailability(const std::weak_ptr<BluetoothServerSeam>& from,
                                         const std::optional<std::string>& unavailable) {
    // A report of a server stopped since is neither said nor shown.
    if (!server_ || from.lock() != server_) return;
    tellUnavailable(unavailable);
    setUnavailable(unavailable);
}

void BluetoothPresence::setUnavailable(std::optional<std::string> unavailable) {
    if (unavailable == unavailable_) return;
    unavailable_ = std::move(unavailable);
    context_.notify(HubProperty::bluetoothUnavailable);
}

void BluetoothPresence::stop() {
    cancelTask(acceptTask_);
    if (auto server = server_) {
        server->stop();
        server_.reset();
    }
    setUnavailable(std::nullopt);
}

asio::awaitable<void> BluetoothPresence::acceptLinks(std::weak_ptr<BluetoothPresence> weak,
                                                     std::shared_ptr<BluetoothServerSeam> server,
                                                     std::shared_ptr<BluetoothAcceptorSeam> acceptor,
                                                     asio::any_io_executor main) {
    for (;;) {
        auto raw = co_await server->nextLink();
        if (!raw) co_return;
        std::weak_ptr<Context> weakContext;
        {
            auto self = weak.lock();
            if (!self) {
                co_await raw->abort();
                co_return;
            }
            self->context_.log("bluetooth: peer connected - sealing the link");
            weakContext = std::shared_ptr<Context>(self, &self->context_);
        }
        std::shared_ptr<Transport> sealed;
        std::exception_ptr error;
        auto keyFor = [weakContext,
                       main](IdempotencyKey phone) -> asio::awaitable<std::optional<SymmetricKey>> {
            return awaitOnStrand(main, keyOnMain(weakContext, phone), nullptr);
        };
        try {
            if (!acceptor) throw SecureLinkError::unknownPeer();
            sealed = co_await acceptor->secure(raw, keyFor, sealingLimit);
        } catch (...) {
            error = std::current_exception();
        }
        auto self = weak.lock();
        if (!self) {
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await (sealed ? sealed : raw)->abort();
            co_return;
        }
        if (error) {
            if (!acceptor) co_await raw->abort();
            self->context_.log(
                fmt::format("bluetooth: a link failed to prove itself - {}", describeError(error)));
        } else {
            self->context_.admit(sealed);
        }
        self.reset();
        if (co_await cancelledNow()) co_return;
    }
}

} // namespace velto
