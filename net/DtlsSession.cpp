#include "net/DtlsSession.h"

#include "net/NetError.h"

#include <algorithm>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velto {

// A datagram BIO over two queues: each read takes one whole datagram, each write produces one.
struct DatagramBioAccess {
    using Buffers = DtlsSession::Buffers;

    static constexpr std::size_t kMaximumQueued = 256;

    static int write(BIO* bio, const char* data, int length) {
        auto* b = static_cast<Buffers*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!b || length < 0) return -1;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        if (b->emit)
            b->emit(b->emitTarget, std::span<const uint8_t>(bytes, std::size_t(length)));
        else
            b->outbound.emplace_back(bytes, bytes + length);
        return length;
    }

    static int read(BIO* bio, char* data, int length) {
        auto* b = static_cast<Buffers*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!b || length < 0) return -1;
        if (b->inbound.empty() && !b->isLent) {
            BIO_set_retry_read(bio);
            return -1;
        }
        const std::span<const uint8_t> front =
            b->inbound.empty() ? b->lent : std::span<const uint8_t>(b->inbound.front());
        const int n = int(std::min<std::size_t>(front.size(), std::size_t(length)));
        if (n > 0) std::memcpy(data, front.data(), std::size_t(n));
        if (b->peek) return n;
        // A datagram is read whole; the rest of it is lost, as on a socket.
        if (!b->inbound.empty())
            b->inbound.pop_front();
        else
            b->isLent = false;
        return n;
    }

    static long ctrl(BIO* bio, int command, long number, void*) {
        auto* b = static_cast<Buffers*>(BIO_get_data(bio));
        switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            if (!b) return 0;
            if (!b->inbound.empty()) return long(b->inbound.front().size());
            return b->isLent ? long(b->lent.size()) : 0;
        case BIO_CTRL_WPENDING:
            return 0;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return DtlsSession::kDatagramMtu;
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
            return 0; // the MTU above already excludes IP and UDP headers
        case BIO_CTRL_DGRAM_SET_PEEK_MODE:
            if (b) b->peek = number != 0;
            return 1;
        case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
            return 1;
        default:
            return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto datagram");
            BIO_meth_set_write(created, write);
            BIO_meth_set_read(created, read);
            BIO_meth_set_ctrl(created, ctrl);
            BIO_meth_set_create(created, create);
            return created;
        }();
        return m;
    }
};

namespace {
constexpr std::size_t kMaximumRecord = 16 * 1024 + 2048;
}

DtlsSession::DtlsSession(std::shared_ptr<SecureContext> context, SSL* ssl, std::unique_ptr<Buffers> buffers)
    : context_(std::move(context))
    , ssl_(ssl)
    , buffers_(std::move(buffers)) {}

DtlsSession::~DtlsSession() {
    SSL_free(ssl_);
}

std::unique_ptr<DtlsSession> DtlsSession::make(std::shared_ptr<SecureContext> context) {
    SSL* ssl = context->newConnection();
    auto buffers = std::make_unique<Buffers>();
    BIO* bio = BIO_new(DatagramBioAccess::method());
    if (!bio) {
        SSL_free(ssl);
        throw NetError::handshakeFailed(SecureContext::takeErrorText("cannot create a datagram BIO"));
    }
    BIO_set_data(bio, buffers.get());
    SSL_set_bio(ssl, bio, bio);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kDatagramMtu);
    return std::unique_ptr<DtlsSession>(new DtlsSession(std::move(context), ssl, std::move(buffers)));
}

std::unique_ptr<DtlsSession> DtlsSession::client(std::shared_ptr<SecureContext> context) {
    return make(std::move(context));
}

std::unique_ptr<DtlsSession> DtlsSession::listen(std::shared_ptr<SecureContext> context,
                                                 const std::string& peer, const Bytes& datagram,
                                                 std::vector<Bytes>& reply) {
    auto session = make(std::move(context));
    SecureContext::setCookiePeer(session->ssl_, peer);
    session->buffers_->inbound.push_back(datagram);
    BIO_ADDR* address = BIO_ADDR_new();
    ERR_clear_error();
    const int result = DTLSv1_listen(session->ssl_, address);
    BIO_ADDR_free(address);
    ERR_clear_error();
    for (auto& d : session->takeOutbound())
        reply.push_back(std::move(d));
    if (result <= 0) return nullptr;
    session->buffers_->inbound.clear();
    return session;
}

void DtlsSession::ingest(Bytes datagram) {
    if (buffers_->inbound.size() >= DatagramBioAccess::kMaximumQueued) return;
    buffers_->inbound.push_back(std::move(datagram));
}

void DtlsSession::fail(const std::string& fallback) {
    if (failure_.empty()) failure_ = SecureContext::takeErrorText(fallback);
    ERR_clear_error();
}

DtlsSession::Progress DtlsSession::handshake() {
    if (!failure_.empty()) return Progress::failed;
    if (SSL_is_init_finished(ssl_)) return Progress::established;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        if (!SecureContext::pskWasUsed(ssl_)) {
            failure_ = "the peer did not prove a pre-shared key";
            return Progress::failed;
        }
        return Progress::established;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return Progress::inProgress;
    }
    fail("handshake failed");
    return Progress::failed;
}

std::optional<Duration> DtlsSession::retransmitDelay() {
    timeval left{};
    if (DTLSv1_get_timeout(ssl_, &left) != 1) return std::nullopt;
    return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

bool DtlsSession::handleTimeout() {
    if (!failure_.empty()) return false;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
        fail("too many retransmissions");
        return false;
    }
    ERR_clear_error();
    return true;
}

bool DtlsSession::read(std::vector<Bytes>& out) {
    buffers_->isLent = false;
    for (;;) {
        const int n = readRecord();
        if (n <= 0) return n == 0;
        out.emplace_back(readBuffer_.begin(), readBuffer_.begin() + n);
    }
}

int DtlsSession::readRecord() {
    if (!failure_.empty() || peerClosed_) return -1;
    if (readBuffer_.empty()) readBuffer_.resize(kMaximumRecord);
    // The error queue is only cleared when something was left on it: clearing costs a lock and a lookup of
    // the thread's state on every call.
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int n = SSL_read(ssl_, readBuffer_.data(), int(readBuffer_.size()));
    if (n > 0) return n;
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (ERR_peek_error() != 0) ERR_clear_error();
        return 0;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
        ERR_clear_error();
        return -1;
    }
    fail("read failed");
    return -1;
}

bool DtlsSession::write(std::span<const uint8_t> payload) {
    if (!failure_.empty() || shutdownSent_ || !SSL_is_init_finished(ssl_)) return false;
    if (payload.empty()) return true; // an empty record would be dropped at the far end anyway
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int n = SSL_write(ssl_, payload.data(), int(payload.size()));
    if (n <= 0) {
        fail("write failed");
        return false;
    }
    return true;
}

void DtlsSession::shutdown() {
    if (shutdownSent_) return;
    shutdownSent_ = true;
    if (!SSL_is_init_finished(ssl_) || !failure_.empty()) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::vector<DtlsSession::Bytes> DtlsSession::takeOutbound() {
    std::vector<Bytes> out;
    out.swap(buffers_->outbound);
    return out;
}

std::optional<int> DtlsSession::receivedAlert() const {
    return SecureContext::receivedAlert(ssl_);
}
std::optional<std::string> DtlsSession::identity() const {
    return SecureContext::identity(ssl_);
}

} // namespace velto
