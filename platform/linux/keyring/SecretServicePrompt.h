#pragma once

// Asking the user to make or unlock a keyring: the Secret Service shows its own dialog (a prompt) and the
// call waits for the answer. The wait runs on a main context of the call's own, on the calling thread, and
// cancelling `cancellable`, from any thread, ends it at once, without waiting on the service, which may not
// answer. libsecret's synchronous calls are not used here: a prompt dismissed under them never ends their
// wait.

#include <string>
#include <string_view>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace velto::secretservice {

// The window a desktop's handle names ("x11:<the X11 window's number in hex>", as the portals write it), as
// the Secret Service takes it for a prompt's dialog: that number in decimal. "" for any other handle: a
// Wayland window has no name the service takes.
std::string promptWindowOf(std::string_view handle);

// What asking the user to open a keyring came to. `refused`: the service said no without a dialog, by a
// decision it holds for this connection (KeePassXC after "Deny All & Future"): asking again shows nothing.
enum class Asked { done, dismissed, refused, failed };
struct Answer {
    Asked asked = Asked::failed;
    std::string error;
};

// Makes the default keyring, with the service's dialog that asks the user for its password. It is the one a
// desktop login unlocks (GNOME Keyring's `login`), so that the next login opens it. Cancelled, the dialog is
// dismissed (Prompt.Dismiss) where the service takes it down with that (GNOME Keyring); anywhere else
// (KeePassXC's new-database wizard stays up, and KeePassXC dies once it is closed) it is left to the user
// and its answer dropped: a keyring made there later is seen by the watch.
// `window`: the window the dialog belongs to, as the service takes it ("" for none).
Answer makeDefaultKeyring(GCancellable* cancellable, const std::string& window = {});
// Unlocks these keyrings and items (their object paths: a service may lock items one by one), or the default
// keyring when none is named, with the service's dialog that asks the user for the password or for leave.
// Cancelled, the call answers as dismissed at once but the dialog stays with the user (GNOME Keyring cannot
// take an unlock back): answered later, it only unlocks. Done says only that the dialog was not dismissed:
// whether everything asked for is unlocked now is for the caller to look at.
Answer unlockObjects(const std::vector<std::string>& paths, GCancellable* cancellable,
                     const std::string& window = {});

} // namespace velto::secretservice
