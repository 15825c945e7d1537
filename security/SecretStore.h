#pragma once

#include "VeltoCore/base/Lookup.h"
#include "VeltoCore/base/SecretBytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Tells whether a store's contents may have changed between two looks: equal stamps, unchanged contents.
struct StoreStamp {
    // What the backing file's metadata said: device, inode, size, modification and change time.
    std::array<int64_t, 5> file{};
    // Writes made through this process's store object.
    uint64_t writes = 0;
    bool operator==(const StoreStamp&) const = default;
};

// A store of generic-password items, each named by a service and an account, with a label and secret bytes.
// Implementations are safe to call from any thread.
class SecretStore {
public:
    // What an item holds; any part may be missing from an item written by someone else.
    struct Item {
        std::optional<std::string> account;
        std::optional<std::string> label;
        std::optional<SecretBytes> secret;
        // When the item was last written (made, or written over by a pairing again), in seconds since 1970.
        std::optional<int64_t> created;
        bool operator==(const Item&) const = default;
    };

    // What opening the store for a write the user asked for came to.
    struct Opening {
        enum class Outcome : uint8_t {
            open,
            // The user was asked to make the store (a first keyring) and declined.
            notCreated,
            // The user was asked to unlock it and declined.
            notUnlocked,
            // It could not be opened; `reason` says why, in the words the user is told.
            failed,
        };
        Outcome outcome = Outcome::open;
        std::string reason;
        bool operator==(const Opening&) const = default;
    };

    // What a read of every item of a service came to, as far as it went.
    struct ItemsRead {
        // The items read whole, each with its secret.
        std::vector<Item> items;
        // Accounts whose items are there but were not read (locked, copies that disagree, an item that does
        // not read): each of them is "cannot tell", never "absent".
        std::vector<std::string> unread;
        // Why the items read are not all there are, in the words the user is told, where that is worth
        // telling (withheld: opening the store would tell); none otherwise.
        std::optional<CannotTell> problem;
        // Why an account among neither may still be kept (a keyring that shows nothing while it is locked);
        // none when what was read is all there is.
        std::optional<std::string> othersUnknown;
        bool operator==(const ItemsRead&) const = default;
    };

    // Status of a write or removal refused because the place that keeps the items is away (a keyring closed
    // out of sight): nothing written or removed.
    static constexpr int32_t placeAway = -9;
    // How the words for that begin: "the paired phones are in the Work keyring, which is closed - …".
    static constexpr std::string_view placeAwayProblem = "the paired phones are in ";

    virtual ~SecretStore() = default;

    // Adds the item, or replaces the item with the same service and account in place.
    // 0 on success, otherwise the backend's non-zero status.
    virtual int32_t store(const std::string& service, const std::string& account, const std::string& label,
                          std::span<const uint8_t> secret) = 0;
    // The item with its secret; absent when there is no such item; cannot tell when the store did not answer,
    // or holds the item but withholds its secret (locked).
    virtual Lookup<Item> find(const std::string& service, const std::string& account) = 0;
    // Every item of the service, without secrets (found, perhaps none), or cannot tell; never absent.
    virtual Lookup<std::vector<Item>> list(const std::string& service) = 0;
    // The item a write the user asked for would replace: as find(), but it may look where a look may not (a
    // keyring service may ask the user to unlock a keyring before it searches it).
    virtual Lookup<Item> findBeforeWrite(const std::string& service, const std::string& account) {
        return find(service, account);
    }
    // Every item of the service with its secret, in one go, as far as the store lets them be read: cannot
    // tell only when nothing could be told. Items that vanish while being read are left out.
    virtual Lookup<ItemsRead> readAll(const std::string& service);
    // Removes the service's items with this account; a missing item is no error. 0 once they are seen gone,
    // otherwise the backend's non-zero status: the items are still there, or may be.
    virtual int32_t remove(const std::string& service, const std::string& account) = 0;
    // A stamp that changes whenever the service's items may have changed, by this process or another; none
    // when the store cannot tell without reading them. Cheap: no item is read.
    virtual std::optional<StoreStamp> changeStamp(const std::string& service) {
        (void)service;
        return std::nullopt;
    }
    // Why the service's items cannot be read now, naming where they are kept; none when they can (no items
    // at all included), as far as is known without reading them.
    virtual std::optional<std::string> readProblem(const std::string& service) {
        (void)service;
        return std::nullopt;
    }
    // Whether the store is there to take items, when it can tell without writing one and without asking the
    // user anything; none when it cannot tell that way.
    virtual std::optional<bool> isPresent() { return std::nullopt; }
    // What holds the items, in the words the user is told: "the keyring (Secret Service)".
    virtual std::string holder() const { return "the keychain"; }
    // The places that hold the service's items as last read, each as one line the store reads back
    // (expectItemsIn), for a record beside the file store; empty where the store has one place.
    virtual std::vector<std::string> itemPlaces(const std::string& service) {
        (void)service;
        return {};
    }
    // The places a record of an earlier run says held the items (itemPlaces' lines): one of them not open
    // now is said by name to hold them, and a new item waits for it rather than going elsewhere.
    virtual void expectItemsIn(const std::string& service, std::vector<std::string> places) {
        (void)service;
        (void)places;
    }
    // The accounts of phones whose pairing has ended: an item of one pairs no phone, so one that cannot be
    // read is counted in no problem readAll() says; one read whole is still handed on, to be removed.
    virtual void passOver(const std::string& service, std::vector<std::string> accounts) {
        (void)service;
        (void)accounts;
    }
    // While a place expected to hold the items is away: the open place a new item would go to instead, in the
    // words the user is told; none otherwise. From what it knows already: nobody is asked.
    virtual std::optional<std::string> placeInsteadOfAway() { return std::nullopt; }
    // Expects the items no more in the places that are away: a new item goes where placeInsteadOfAway() said.
    virtual void stopWaitingForAway() {}
    // Where a new item goes, as last seen, in the words the user is told ("the Work keyring"), where the
    // store has more than one place for it; none otherwise.
    virtual std::optional<std::string> newItemsPlace() { return std::nullopt; }
    // Why a write or a removal that ended with `status` failed, in the words the user is told.
    virtual std::string failureReason(int32_t status);
    // Whether it is locked, so that open() would unlock it. From what it knows already: nobody is asked.
    virtual bool isLocked() { return false; }
    // Whether what is locked is only items, locked one by one in keyrings that are open (the service keeps
    // them from Velto until the user lets it read them): the keyring itself is not locked.
    virtual bool withholdsItemsOnly() { return false; }
    // Whether it takes items now without anyone being asked. From what it knows already: nobody is asked.
    virtual bool isOpen() { return true; }
    // Whether a new item can go in now without anyone being asked: the place it goes to is open, whatever
    // else is locked. From what it knows already.
    virtual bool takesNewItems() { return isOpen(); }
    // Makes it ready to take items: where it must, the user is asked to make it or to unlock it (the
    // keyring's own dialog), for a save the user is about to make. May wait on the user: never call it where
    // waiting would freeze anything. stopAsking() cuts it short.
    virtual Opening open() { return {}; }
    // Makes the place a new item goes to ready, and only that: for a pairing, which needs no other place
    // unlocked. As open() otherwise.
    virtual Opening openForNewItems() { return open(); }
    // Called, on any thread, whenever readProblem's answer may have changed by itself (a keyring unlocked or
    // locked); none stops it. Once a call with none returns, the earlier observer is not called again.
    virtual void setAccessObserver(std::function<void()> observer) { (void)observer; }
    // Cuts short a write that waits on the user (the keyring's dialog) and refuses every later one at once:
    // for the end of the process, which then waits on nobody. From any thread.
    virtual void stopAsking() {}

    // The window the store's own dialogs belong to while one is on screen, in the form the store's service
    // takes; "" for none. Asked at each dialog, from any thread.
    virtual void setDialogParent(std::function<std::string()> window) { (void)window; }

    // Cuts short the open() under way, which the user no longer wants (the pairing that asked for it was
    // cancelled): it answers as declined at once. A dialog that would make the store goes, and nothing is
    // made; one that would unlock it may stay with the user, whose answer then only unlocks it. Later opens
    // ask again. From any thread.
    virtual void stopOpening() {}
    // A phone that is not among the items read dialled and was turned away while othersUnknown said why:
    // where the store left something unread (a keyring locked), that holds a phone. From any thread; may wait
    // on the store.
    virtual void phoneTurnedAway() {}
};

} // namespace velto
