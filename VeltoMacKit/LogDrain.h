#pragma once

// Receives the phone's log lines as UDP datagrams and appends them, stamped with the local time of
// day and escaped as every text a phone sends is for a log (escapedPhoneText), to phone-stream.log in
// the state folder, with a per-launch cap (reaching it is written once) and one rotation at start.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

// The local time of day as "HH:mm:ss.mmm".
std::string formatLogTimestamp();
std::string formatLogTimestamp(std::chrono::system_clock::time_point when);

// Who may write to a UDP port that the whole network reaches: loopback always, anyone else only when the
// check says so (the live phone). Safe from any thread; the check runs on the receiving thread.
class SenderGate {
public:
    using Check = std::function<bool(const boost::asio::ip::address&)>;

    // The check sees IPv4 senders in their own form, also when the socket is dual-stack.
    void setCheck(Check check);
    bool accepts(const boost::asio::ip::address& sender) const;

    // An IPv4 address as a dual-stack socket reports it (::ffff:a.b.c.d), back in its own form.
    static boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Check> check_;
};

class LogDrain {
public:
    static constexpr uint16_t port = 45998;
    static constexpr int64_t capBytes = 20'000'000;
    static constexpr size_t maximumDatagramBytes = 4096;

    // Answers whether a sender other than loopback may write (the phone being admitted or live).
    // Called on the drain's thread.
    using SenderCheck = SenderGate::Check;

    struct Options {
        std::filesystem::path directory;
        boost::asio::ip::address bindAddress = boost::asio::ip::address_v6::any(); // both families
        uint16_t port = LogDrain::port;
        int64_t capBytes = LogDrain::capBytes;
    };
    // The state folder, every interface, port 45998.
    static Options defaultOptions();

    // The process-wide drain; created on first use, never destroyed.
    static LogDrain& shared();

    explicit LogDrain(Options options);
    ~LogDrain();
    LogDrain(const LogDrain&) = delete;
    LogDrain& operator=(const LogDrain&) = delete;

    // Rotates, opens the file and starts listening; does nothing while running. A failed bind is
    // written to the file and the next start tries again. Call from one thread (the hub's).
    void start();
    bool isRunning() const;
    // Why the last start keeps no lines (the folder, the file or the port), in the words of the hub log;
    // none while running.
    std::optional<std::string> problem() const;
    // The bound port while running.
    std::optional<uint16_t> localPort() const;

    // The sender check sees IPv4 senders in their own form, also when the socket is dual-stack.
    void setSenderCheck(SenderCheck check);
    // Loopback always; anyone else only when the sender check says so.
    bool acceptsSender(const boost::asio::ip::address& sender) const;

    static boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
        return SenderGate::unmapped(address);
    }

    std::filesystem::path logPath() const;
    std::filesystem::path previousLogPath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velto
