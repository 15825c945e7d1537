#pragma once

// Asking the user to make or unlock a keyring: the Secret Service shows its own dialog (a prompt) and the
// call waits for the answer. The wait runs on a main context of the call's own, on the calling thread, and
// cancelling `cancellable`, from any thread, ends it at once, without waiting on the service, which may not
// answer. libsecret's synchronous calls are not used here: a prompt dismissed under them never ends their
// wait.

#include <string>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace velto::secretservice {

// What asking the user to open a keyring came to.
enum class Asked { done, dismissed, failed };
struct Answer {
    Asked asked = Asked::failed;
    std::string error;
};

// Makes the default keyring, with the service's dialog that asks the user for its password. It is the one a
// desktop login unlocks (GNOME Keyring's `login`), so that the next login opens it. Cancelled, the dialog is
// dismissed (Prompt.Dismiss) and nothing is made.
Answer makeDefaultKeyring(GCancellable* cancellable);
// Unlocks these keyrings (their object paths), or the default one when none is named, with the service's
// dialog that asks the user for the password. Cancelled, the call answers as dismissed at once but the
// dialog stays with the user (GNOME Keyring cannot take an unlock back): answered later, it only unlocks.
Answer unlockKeyrings(const std::vector<std::string>& collectionPaths, GCancellable* cancellable);

} // namespace velto::secretservice
