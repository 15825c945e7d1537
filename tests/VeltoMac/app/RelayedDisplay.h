#pragma once

// A display of its own in front of a real X server, for the tests of a display lost at a chosen moment: it
// passes what the clients and the server say to each other until it is told to hold back the server's
// answers, so that a client waits in a round trip (Qt's opening of the display, a render thread's swap), and
// cut() then closes every client's connection, as a server that died does.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto::test {

class RelayedDisplay {
public:
    enum class Hold {
        // From the moment hold() is called.
        whenAsked,
        // Once a client has had the server's setup: it waits in its opening of the display.
        afterSetup,
    };

    RelayedDisplay(const std::string& realDisplay, Hold hold)
        : real_(realDisplay.empty() ? "" : "/tmp/.X11-unix/X" + realDisplay.substr(1))
        , holdAfterSetup_(hold == Hold::afterSetup) {
        if (real_.empty()) return;
        // A number no server holds, reserved by its lock file as servers reserve theirs.
        for (int n = 300; n < 400 && listener_ < 0; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            // The owner's process number, as servers write it.
            const std::string pid = std::to_string(::getpid());
            passOn(fd, (std::string(pid.size() < 10 ? 10 - pid.size() : 0, ' ') + pid + "\n").data(), 11);
            ::close(fd);
            lock_ = lock;
            socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
            ::unlink(socket_.c_str());
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socket_.copy(address.sun_path, sizeof address.sun_path - 1);
            if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener_, 8) != 0) {
                ::close(std::exchange(listener_, -1));
                break;
            }
            name_ = ":" + std::to_string(n);
        }
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
        // Owned here: the destructor wakes and joins it before the descriptors it uses are closed.
        relay_ = std::thread([this] { run(); });
    }
    ~RelayedDisplay() {
        if (relay_.joinable()) {
            cut();
            relay_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        if (!socket_.empty()) ::unlink(socket_.c_str());
        if (!lock_.empty()) ::unlink(lock_.c_str());
    }
    RelayedDisplay(const RelayedDisplay&) = delete;
    RelayedDisplay& operator=(const RelayedDisplay&) = delete;

    // ":N"; empty when no display could be made.
    const std::string& displayName() const { return name_; }
    // Holds back what the server says from now on.
    void hold() { holdAll_ = true; }
    // Whether a client waits for an answer held back: it has had the server's setup (afterSetup), or the
    // server has said something since hold() (whenAsked).
    bool holding() const { return holding_; }
    // Goes as a server that died does: every client's connection closes, and no new one is taken.
    void cut() { [[maybe_unused]] const auto written = ::write(wake_[1], "c", 1); }
    // Goes so as a client asks the server for the extension `name` for the `nth` time (counted over every
    // client), before the server hears it, or at the `requestsAfter`th request after that query: a library
    // that starts to use the extension then meets a server that went. Call before any client connects.
    void cutAtQuery(std::string name, int nth, int requestsAfter = 0) {
        cutAtQuery_ = std::move(name);
        queriesLeft_ = nth;
        requestsAfter_ = requestsAfter;
    }
    // Whether it went as a client asked for the extension.
    bool cutAtQuery() const { return cutAtQueryDone_; }

private:
    struct Pair {
        Pair(int client, int server)
            : client(client)
            , server(server) {}
        int client;
        int server;
        std::string setup; // the server's setup so far, until passed
        bool passed = false;
        // What waits to be written to each side, while that side does not take it.
        std::string toClient;
        std::string toServer;
        // Descriptors passed with what waits (shared memory's), sent with its first bytes.
        std::vector<int> fdsToClient;
        std::vector<int> fdsToServer;
        // What the client said that is not yet a whole request (its connection's setup first).
        std::string request;
        bool setUp = false;
        bool ended = false;
    };
    // A side is read only while less than this waits to be written to the other.
    static constexpr size_t kMostPending = 1 << 20;

    static int connectTo(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // Writes what it can (the lock file).
    static void passOn(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n <= 0) return;
            data += n;
            size -= size_t(n);
        }
    }

    // Reads what `fd` has, with the descriptors passed along: the bytes read, 0 at its end, -1 for none now.
    static ssize_t receive(int fd, std::string& into, std::vector<int>& fds) {
        char buffer[65536];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? -1 : 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
                    fds.push_back(reinterpret_cast<const int*>(CMSG_DATA(c))[i]);
        into.append(buffer, size_t(n));
        return n;
    }

    // Writes what `fd` takes now, descriptors first; false once that side has gone.
    static bool flush(int fd, std::string& pending, std::vector<int>& fds) {
        while (!pending.empty()) {
            iovec part{pending.data(), pending.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
            if (!fds.empty()) {
                message.msg_control = control.data();
                message.msg_controllen = control.size();
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                std::copy(fds.begin(), fds.end(), reinterpret_cast<int*>(CMSG_DATA(c)));
            }
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            for (const int passed : std::exchange(fds, {}))
                ::close(passed);
            pending.erase(0, size_t(n));
        }
        return true;
    }

    // What the server said to `p`: passed on (true), or held back.
    bool fromServer(Pair& p, const std::string& said) {
        if (holdAll_) {
            holding_ = true;
            return false;
        }
        if (!holdAfterSetup_) {
            p.toClient += said;
            return true;
        }
        if (p.passed) return false;
        p.setup += said;
        if (p.setup.size() < 8) return false;
        // The setup's length: 8 bytes, and 4 for each unit its header counts (the client's byte order,
        // little-endian here).
        const size_t length = 8 + 4 * (uint8_t(p.setup[6]) | uint8_t(p.setup[7]) << 8);
        if (p.setup.size() < length) return false;
        p.toClient.append(p.setup.data(), length);
        p.passed = true;
        holding_ = true;
        return true;
    }

    static void close(const Pair& p) {
        for (const int fd : {p.client, p.server})
            ::close(fd);
        for (const auto* fds : {&p.fdsToClient, &p.fdsToServer})
            for (const int fd : *fds)
                ::close(fd);
    }

    // Whether what the client said, from `from` on, completes a query for the extension being waited for.
    bool queriedFor(Pair& p, size_t from) {
        if (cutAtQuery_.empty()) return false;
        p.request.append(p.toServer, from);
        const auto u16 = [&](size_t at) {
            return size_t(uint8_t(p.request[at]) | uint8_t(p.request[at + 1]) << 8);
        };
        const auto pad = [](size_t n) { return (n + 3) & ~size_t(3); };
        for (;;) {
            // The setup: 12 bytes, then the authorisation's name and data, each padded (little-endian here).
            if (!p.setUp) {
                if (p.request.size() < 12) return false;
                const size_t length = 12 + pad(u16(6)) + pad(u16(8));
                if (p.request.size() < length) return false;
                p.request.erase(0, length);
                p.setUp = true;
                continue;
            }
            if (p.request.size() < 8) return false;
            // In 4-byte units; 0 for a big request, whose length follows.
            size_t length = 4 * u16(2);
            if (length == 0) length = 4 * (u16(4) | u16(6) << 16);
            if (p.request.size() < length) return false;
            // QueryExtension: the name's length at 4, the name at 8.
            constexpr uint8_t kQueryExtension = 98;
            const bool match = uint8_t(p.request[0]) == kQueryExtension &&
                               p.request.compare(8, u16(4), cutAtQuery_) == 0 && u16(4) == cutAtQuery_.size();
            p.request.erase(0, length);
            if (queriesLeft_ == 0) {
                if (--requestsAfter_ == 0) return true;
            } else if (match && --queriesLeft_ == 0 && requestsAfter_ == 0) {
                return true;
            }
        }
    }

    void run() {
        std::vector<Pair> pairs;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& p : pairs) {
                const short client = short((p.toServer.size() < kMostPending ? POLLIN : 0) |
                                           (p.toClient.empty() ? 0 : POLLOUT));
                const short server = short((p.toClient.size() < kMostPending ? POLLIN : 0) |
                                           (p.toServer.empty() ? 0 : POLLOUT));
                fds.insert(fds.end(), {{p.client, client, 0}, {p.server, server, 0}});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                for (const auto& p : pairs)
                    close(p);
                ::close(std::exchange(listener_, -1));
                ::unlink(socket_.c_str());
                return;
            }
            // The pairs polled this turn; one accepted now is polled from the next.
            const size_t polled = pairs.size();
            if (fds[1].revents) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                const int server = client >= 0 ? connectTo(real_) : -1;
                if (server >= 0)
                    pairs.emplace_back(client, server);
                else if (client >= 0)
                    ::close(client);
            }
            for (size_t i = 0; i < polled; ++i) {
                auto& p = pairs[i];
                const short client = fds[2 + 2 * i].revents;
                const short server = fds[3 + 2 * i].revents;
                if (client & (POLLIN | POLLHUP | POLLERR)) {
                    const size_t from = p.toServer.size();
                    p.ended = p.ended || receive(p.client, p.toServer, p.fdsToServer) == 0;
                    if (queriedFor(p, from)) {
                        cutAtQueryDone_ = true;
                        cut();
                        break;
                    }
                }
                if (server & (POLLIN | POLLHUP | POLLERR)) {
                    std::string said;
                    std::vector<int> passed;
                    const ssize_t n = receive(p.server, said, passed);
                    if (n > 0 && fromServer(p, said))
                        p.fdsToClient.insert(p.fdsToClient.end(), passed.begin(), passed.end());
                    else
                        for (const int fd : passed)
                            ::close(fd);
                    p.ended = p.ended || n == 0;
                }
                p.ended = p.ended || !flush(p.server, p.toServer, p.fdsToServer) ||
                          !flush(p.client, p.toClient, p.fdsToClient);
            }
            // A client that closed its connection, or one the server closed: both ends go.
            std::erase_if(pairs, [](const Pair& p) {
                if (p.ended) close(p);
                return p.ended;
            });
        }
    }

    std::string real_;
    bool holdAfterSetup_;
    std::string lock_;
    std::string socket_;
    std::string name_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> holdAll_{false};
    std::atomic<bool> holding_{false};
    std::string cutAtQuery_;
    int queriesLeft_ = 0;
    int requestsAfter_ = 0;
    std::atomic<bool> cutAtQueryDone_{false};
    std::thread relay_;
};

} // namespace velto::test
