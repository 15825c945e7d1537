#pragma once

// The media players running on the desktop, by their bus names, and their volumes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class MusicPlayers {
public:
    virtual ~MusicPlayers() = default;
    // The bus names of the players running now; empty when none runs or they cannot be listed.
    virtual std::vector<std::string> runningPlayers() = 0;
    // Reads a player's volume. `done` is called exactly once, on any thread: none when it cannot be read.
    virtual void volume(const std::string& player, std::function<void(std::optional<double>)> done) = 0;
    // Writes a player's volume. `done` is called exactly once, on any thread, when the player has answered
    // or the write has failed.
    virtual void setVolume(const std::string& player, double volume, std::function<void()> done) = 0;
};

} // namespace velto
