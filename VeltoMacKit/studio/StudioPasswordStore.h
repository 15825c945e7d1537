#pragma once

// Where the streaming studio's password is kept: one secret item of the service below, without an account,
// in the desktop's secret store. Nothing else ever holds it: no file, no setting, no log line.

#include "VeltoCore/base/Lookup.h"
#include "VeltoCore/base/SecretBytes.h"

#include <cstdint>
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

    // How a write went: done (seen done), or not done and why, in the words the user is told.
    struct Outcome {
        std::optional<std::string> notDone;

        static Outcome done() { return {}; }
        static Outcome failed(std::string why) { return {std::move(why)}; }
        bool isDone() const { return !notDone; }
        bool operator==(const Outcome&) const = default;
        friend void PrintTo(const Outcome& outcome, std::ostream* os) {
            *os << (outcome.isDone() ? "done" : "not done (" + *outcome.notDone + ")");
        }
    };

    virtual ~StudioPasswordStore() = default;

    // The item's secret bytes; absent when there is no item; cannot tell when the store did not answer or
    // withholds the secret (a locked keyring). May wait on the store: never on the GUI thread.
    virtual Lookup<SecretBytes> read() = 0;
    // Removes every item of the service: done once none is left.
    virtual Outcome removeAll() = 0;
    // Adds an item holding `secret`. Never asks the user anything (no unlock dialog).
    virtual Outcome add(std::span<const uint8_t> secret) = 0;
    // Cuts short a call that waits on the store and answers every later one at once, as not done or cannot
    // tell: for the end of the process, which then waits on nobody. From any thread.
    virtual void stopAsking() {}
};

} // namespace velto
