#pragma once

#include "VeltoCore/base/Timestamp.h"
#include "net/SecureContext.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

typedef struct bio_st BIO;

namespace velto {

// One DTLS 1.2 association driven by hand: datagrams go in through ingest(), records to send come out of
// takeOutbound(), and the owner runs the retransmission timer. Not synchronised; its owner keeps it on one
// strand. Knows nothing of sockets.
class DtlsSession {
public:
    using Bytes = std::vector<uint8_t>;

    // Datagram payload size handed to the socket; records never exceed it.
    static constexpr int kDatagramMtu = 1400;

    enum class Progress { inProgress, established, failed };

    // The dialing side; its first flight is ready in takeOutbound() after the first handshake() call.
    static std::unique_ptr<DtlsSession> client(std::shared_ptr<SecureContext> context);

    // Stateless cookie exchange for a datagram from a peer we hold nothing for. Returns a session when it was
    // a hello carrying a valid cookie for `peer` (the handshake then goes on with handshake()); otherwise
    // nothing, with the hello-verify request (if any) to send back appended to `reply`.
    static std::unique_ptr<DtlsSession> listen(std::shared_ptr<SecureContext> context,
                                               const std::string& peer, const Bytes& datagram,
                                               std::vector<Bytes>& reply);

    ~DtlsSession();
    DtlsSession(const DtlsSession&) = delete;
    DtlsSession& operator=(const DtlsSession&) = delete;

    // Queues one received datagram (dropped when too many are waiting).
    void ingest(Bytes datagram);

    // Advances the handshake with what was ingested. `established` only once the peer proved one of our keys.
    Progress handshake();

    // While the handshake waits: how long until handleTimeout() is due. Nothing when no timer runs.
    std::optional<Duration> retransmitDelay();
    // Retransmits the last flight when it is due. False when the association gave up.
    bool handleTimeout();

    // After the handshake: decrypts every ingested record into `out`. False once the peer closed or the
    // association failed (failure() says which).
    bool read(std::vector<Bytes>& out);
    // The same for `datagram`, read where it lies (after anything ingested before it) rather than copied in:
    // each record's plaintext goes to `take`, and is valid only during that call.
    template <typename Take> bool read(std::span<const uint8_t> datagram, Take&& take) {
        buffers_->lent = datagram;
        buffers_->isLent = !datagram.empty();
        for (;;) {
            const int n = readRecord();
            if (n > 0) {
                take(std::span<const uint8_t>(readBuffer_.data(), std::size_t(n)));
                continue;
            }
            buffers_->isLent = false;
            return n == 0;
        }
    }

    // Encrypts one datagram into one record. False when the association is unusable.
    bool write(std::span<const uint8_t> payload);
    // The same, handing each record to `emit` as it is made (valid only during that call) instead of queueing
    // it for takeOutbound().
    template <typename Emit> bool write(std::span<const uint8_t> payload, Emit&& emit) {
        using Target = std::remove_reference_t<Emit>;
        buffers_->emit = [](void* target, std::span<const uint8_t> record) {
            (*static_cast<Target*>(target))(record);
        };
        buffers_->emitTarget = const_cast<void*>(static_cast<const void*>(std::addressof(emit)));
        const bool written = write(payload);
        buffers_->emit = nullptr;
        return written;
    }

    // Sends close_notify (once).
    void shutdown();

    // Records to put on the wire, oldest first.
    std::vector<Bytes> takeOutbound();

    const std::string& failure() const { return failure_; }
    bool peerClosed() const { return peerClosed_; }
    std::optional<int> receivedAlert() const;
    std::optional<std::string> identity() const;

private:
    struct Buffers {
        std::deque<Bytes> inbound;
        // A datagram read in place, after `inbound`, while isLent.
        std::span<const uint8_t> lent;
        bool isLent = false;
        std::vector<Bytes> outbound;
        // While set, records go here rather than to `outbound`.
        void (*emit)(void* target, std::span<const uint8_t> record) = nullptr;
        void* emitTarget = nullptr;
        bool peek = false;
    };
    DtlsSession(std::shared_ptr<SecureContext> context, SSL* ssl, std::unique_ptr<Buffers> buffers);
    static std::unique_ptr<DtlsSession> make(std::shared_ptr<SecureContext> context);
    void fail(const std::string& fallback);
    // One record decrypted into readBuffer_: its length; 0 when nothing more can be read now; -1 once the
    // peer closed or the association failed.
    int readRecord();

    friend struct DatagramBioAccess;

    std::shared_ptr<SecureContext> context_;
    SSL* ssl_;
    std::unique_ptr<Buffers> buffers_;
    // Reused by read(): a record is decrypted here, then copied out at its own size.
    Bytes readBuffer_;
    std::string failure_;
    bool peerClosed_ = false;
    bool shutdownSent_ = false;
};

} // namespace velto
