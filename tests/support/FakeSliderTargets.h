/*
 * In-memory brightness and music players that answer from values a test sets and record each write
 * in order, so the test can check what was sent. Reads return the test's own values at once;
 * answers to volume writes can be held back to imitate a slow player.
 */
#pragma once

#include "VeltoMacKit/actions/DisplayBrightness.h"
#include "VeltoMacKit/actions/MusicPlayers.h"

#include <map>
#include <mutex>

namespace velto::test {

class FakeDisplayBrightness final : public DisplayBrightness {
public:
    std::optional<float> level;
    std::vector<float> writes;

    std::optional<float> brightness() override { return level; }
    void setBrightness(float value) override {
        writes.push_back(value);
        // With no level set, the write is recorded but brightness() stays empty: a display that
        // cannot be read does not become readable by being written.
        if (level) level = value;
    }
};

// Players in memory. Writes are answered at once unless held; held answers wait for release().
class FakeMusicPlayers final : public MusicPlayers {
public:
    std::vector<std::string> running;
    // A player's volume; a player missing here cannot be read.
    std::map<std::string, double> volumes;
    bool holdWrites = false;

    std::vector<std::string> runningPlayers() override { return running; }
    void volume(const std::string& player, std::function<void(std::optional<double>)> done) override {
        const auto found = volumes.find(player);
        done(found == volumes.end() ? std::nullopt : std::optional<double>(found->second));
    }
    void setVolume(const std::string& player, double volume, std::function<void()> done) override {
        std::lock_guard lock(mutex_);
        // Only the record changes, not `volumes`: after writing 40 to a player set at 70, volume()
        // still answers 70.
        writes_.emplace_back(player, volume);
        if (holdWrites)
            held_.push_back(std::move(done));
        else
            done();
    }
    // Answers the writes held so far.
    void release() {
        // The answers are taken out under the lock and called after it is let go, so one of them
        // may call setVolume() or writes() again. A write held meanwhile waits for the next
        // release().
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& done : held)
            done();
    }
    std::vector<std::pair<std::string, double>> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, double>> writes_;
    std::vector<std::function<void()>> held_;
};

} // namespace velto::test
