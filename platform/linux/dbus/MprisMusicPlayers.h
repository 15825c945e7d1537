#pragma once

// Media players through MPRIS on the session bus: the players running now are the bus names under
// "org.mpris.MediaPlayer2.", a player's volume is the "Volume" property of its Player interface, and its
// transport is that interface's PlayPause, Next and Previous.

#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/MusicPlayers.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace sdbus {
class IConnection;
class IProxy;
} // namespace sdbus

namespace velto {

class BusEventLoop;

class MprisMusicPlayers final : public MusicPlayers, public MediaPlayerRemote {
public:
    struct Options {
        // A bus address; empty for the user's session bus.
        std::string busAddress;
        // How long a player may take to answer.
        std::chrono::milliseconds timeout{1000};
    };

    MprisMusicPlayers();
    explicit MprisMusicPlayers(Options options);
    ~MprisMusicPlayers() override;
    MprisMusicPlayers(const MprisMusicPlayers&) = delete;
    MprisMusicPlayers& operator=(const MprisMusicPlayers&) = delete;

    std::vector<std::string> runningPlayers() override;
    void volume(const std::string& player, std::function<void(std::optional<double>)> done) override;
    void setVolume(const std::string& player, double volume, std::function<void()> done) override;
    // `player` is the name after the prefix ("spotify"). Never waits for the player: `done` comes from the
    // bus's own thread.
    void press(const std::string& player, DeckMediaKey key, std::function<void(bool)> done) override;

private:
    // The connection, made on first use (and again after a failure to make it); null without a bus.
    sdbus::IConnection* connectionLocked();
    // One proxy per player, kept while the connection lives so that its pending calls are answered.
    sdbus::IProxy* playerLocked(const std::string& busName);

    Options options_;
    std::mutex mutex_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> bus_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> players_;
    // Serves the connection; stopped (joined) before it goes.
    std::unique_ptr<BusEventLoop> loop_;
};

} // namespace velto
