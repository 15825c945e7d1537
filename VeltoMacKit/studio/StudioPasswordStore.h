#pragma once

// Where the streaming studio's password is kept: one secret item of the service below, without an account,
// in the desktop's secret store. Nothing else ever holds it: no file, no setting, no log line.

#include "VeltoCore/base/Lookup.h"
#include "VeltoCore/base/SecretBytes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class StudioPasswordStore {
public:
    static constexpr std::string_view service = "com.velto.mac.obs-websocket";

    // How a write went: done (seen done), or not done and why, in the words the user is told; `locked` when
    // what keeps it is locked, which the user's Unlock may open.
    struct Outcome {
        std::optional<std::string> notDone;
        bool locked = false;

        static Outcome done() { return {}; }
        static Outcome failed(std::string why) { return {std::move(why)}; }
        static Outcome lockedAway(std::string why) { return {std::move(why), true}; }
        bool isDone() const { return !notDone; }
        bool operator==(const Outcome&) const = default;
        friend void PrintTo(const Outcome& outcome, std::ostream* os) {
            *os << (outcome.isDone()
                        ? "done"
                        : std::string(outcome.locked ? "locked (" : "not done (") + *outcome.notDone + ")");
        }
    };

    virtual ~StudioPasswordStore() = default;

    // The item's secret bytes; absent when there is no item; cannot tell when the store did not answer or
    // withholds the secret (a locked keyring: `withheld`). May wait on the store: never on the GUI thread.
    virtual Lookup<SecretBytes> read() = 0;
    // Puts `secret` in place of what is stored, written over where the item is (nothing of the old one is
    // left where the store keeps what it deletes); none removes it: done once none is left. Never asks the
    // user anything (no unlock dialog): a locked store answers `locked`.
    virtual Outcome write(const std::optional<std::span<const uint8_t>>& secret) = 0;
    // The user's Unlock: has the store ask the user (its dialogs) to open what keeps the password. Done once
    // nothing it knows of is locked.
    virtual Outcome unlock() { return Outcome::failed("this store cannot be unlocked"); }
    // Cuts short a call that waits on the store and answers every later one at once, as not done or cannot
    // tell: for the end of the process, which then waits on nobody. From any thread.
    virtual void stopAsking() {}
    // Called, on any thread, whenever what read() answers may have changed by itself (the keyring locked or
    // unlocked, a leave given in its dialog, whoever asked for it); none stops it. Once a call with none
    // returns, the earlier observer is not called again.
    virtual void setChangeObserver(std::function<void()> observer) { (void)observer; }
};

} // namespace velto
