/*
 * Moves datagrams between a Transport user and the maker's closures. Outbound, reliable datagrams
 * are framed and awaited, while unreliable ones are handed over as they are. Inbound, reliable
 * bytes pass through the framer, and both lanes end in the one inbox that receive() pops. A close,
 * an abort or a broken frame ends the link, and markEnded() lets just the first of them call the
 * maker's end closure.
 */
#include "VeltoBLE/BLERawLink.h"

#include "net/NetError.h"

namespace velto {

BLERawLink::BLERawLink(std::string peerName, Plumbing plumbing)
    : plumbing_(std::move(plumbing))
    , peerName_(std::move(peerName)) {}

bool BLERawLink::markEnded() {
    std::lock_guard lock(endedMutex_);
    if (ended_) return false;
    ended_ = true;
    return true;
}

asio::awaitable<void> BLERawLink::sendDatagram(Datagram datagram) {
    {
        // Scoped so that the mutex is released before the co_await below.
        std::lock_guard lock(endedMutex_);
        if (ended_) throw TransportError::closed();
    }
    if (datagram.channel == Channel::reliable) {
        co_await plumbing_.sendReliable(StreamFramer::frame(datagram.bytes));
    } else {
        plumbing_.sendUnreliable(std::move(datagram.bytes));
    }
}

asio::awaitable<Datagram> BLERawLink::receive() {
    co_return co_await inbox_.pop();
}

asio::awaitable<void> BLERawLink::close() {
    if (markEnded()) {
        plumbing_.end(true);
        inbox_.finish();
    }
    co_return;
}

asio::awaitable<void> BLERawLink::abort() {
    if (markEnded()) {
        plumbing_.end(false);
        inbox_.finish();
        inbox_.abort();
    }
    co_return;
}

LinkPath BLERawLink::path() const {
    LinkPath path;
    path.medium = LinkMedium::bluetooth;
    path.remoteAddress = peerName_;
    return path;
}

void BLERawLink::receiveReliable(std::span<const uint8_t> bytes) {
    std::vector<Bytes> frames;
    bool broke = false;
    {
        std::lock_guard lock(framerMutex_);
        // After a framing error the frame boundaries are lost, so later bytes are ignored.
        if (framingBroken_) return;
        try {
            frames = framer_.ingest(bytes.data(), bytes.size());
        } catch (const NetError&) {
            framingBroken_ = true;
            framer_ = StreamFramer();
            broke = true;
        }
    }
    for (auto& frame : frames)
        inbox_.push(Datagram(Channel::reliable, std::move(frame)));
    if (broke && markEnded()) {
        plumbing_.end(false);
        inbox_.finish();
    }
}

void BLERawLink::receiveUnreliable(Bytes bytes) {
    inbox_.push(Datagram(Channel::unreliable, std::move(bytes)));
}

void BLERawLink::finishInbound() {
    inbox_.finish();
}

} // namespace velto
