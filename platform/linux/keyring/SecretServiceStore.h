#pragma once

#include "platform/linux/keyring/SecretServiceAccess.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "security/SecretStore.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

typedef struct _GCancellable GCancellable;

namespace velto {

// Secret items in the desktop's Secret Service (GNOME Keyring, KeePassXC, KWallet): one item per service and
// account, labelled, holding the secret as binary data; a new one goes to the default keyring, and a write
// goes to the item where it is. Each account is read on its own: copies of one account's item that hold
// different secrets, or an item locked on its own, make that account "cannot tell", and nothing else.
//
// Nothing here makes the service ask the user anything by itself: a read searches only the keyrings that are
// unlocked, each on its own (a search of every keyring may bring up a service's unlock dialog), and a keyring
// left unsearched keeps any phone not read from being taken for unpaired. Whether the default keyring, and
// every keyring found to hold the items, is there and unlocked is asked and followed on a thread of its own,
// from the first use on; every call waits for that first answer (so none belongs on a thread that must not
// wait). A write or removal goes where the items are and runs the prompt the service answers it with, unless
// it would unlock a keyring: that is refused as locked. Only open(), which the user asks for (a pairing, an
// Unlock), has the service ask the user to make the keyring, unlock the keyrings that hold the items, or let
// Velto read items locked one by one. No lock is held while a call waits, on the user or on a keyring that
// does not answer.
class SecretServiceStore final : public SecretStore {
public:
    // Status when no session bus can be found: nothing is started to provide one.
    static constexpr int32_t noSessionBus = secretservice::noSessionBus;
    // Status of a failure whose error carries no code of its own.
    static constexpr int32_t unspecifiedFailure = secretservice::unspecifiedFailure;
    // Status of a write while there is no keyring to keep it in yet, or the service cannot be reached or is
    // still being asked: nobody was asked.
    static constexpr int32_t keyringUnavailable = -3;
    // Status of a write or removal cut short because Velto is quitting.
    static constexpr int32_t quitting = -7;
    // What readProblem says while these keyrings (their labels) are locked.
    static std::string lockedProblem(const std::vector<std::string>& labels);
    // The keyrings named, as the user is told: "the Login keyring", "the Login and Work keyrings".
    static std::string keyringsNamed(const std::vector<std::string>& labels);

    SecretServiceStore();
    ~SecretServiceStore() override;

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override;
    Lookup<Item> find(const std::string& service, const std::string& account) override;
    // Searches every keyring, locked ones too: a service may ask the user to unlock one first.
    Lookup<Item> findBeforeWrite(const std::string& service, const std::string& account) override;
    Lookup<std::vector<Item>> list(const std::string& service) override;
    Lookup<ItemsRead> readAll(const std::string& service) override;
    int32_t remove(const std::string& service, const std::string& account) override;
    // From the service's own signals, counted by the watch: none while it cannot hear them, or the service
    // does not answer.
    std::optional<StoreStamp> changeStamp(const std::string& service) override;
    // Why the service cannot be read now (not answering yet, not there); none while it answers, locked
    // keyrings included: a read says what they withhold. Waits for the first answer, at most as long as the
    // keyring itself is given.
    std::optional<std::string> readProblem(const std::string& service) override;
    std::string failureReason(int32_t status) override;
    // Asked of the session bus alone: is a Secret Service running there, or started on demand.
    std::optional<bool> isPresent() override;
    std::string holder() const override { return "the keyring (Secret Service)"; }
    // The keyrings that hold the items as last read: "object path<TAB>label" a line, and for each that
    // carries Velto's mark, "mark <object path> <mark's account>".
    std::vector<std::string> itemPlaces(const std::string& service) override;
    // Those taken to hold the items from now on, known by their mark (by object path or label where a record
    // of an older Velto names no mark); in KeePassXC, one that no keyring listed now turns out to be (its
    // database closed, or gone) is said by name to keep them, and nothing of the service's is read, written,
    // removed or listed elsewhere meanwhile.
    void expectItemsIn(const std::string& service, std::vector<std::string> places) override;
    void passOver(const std::string& service, std::vector<std::string> accounts) override;
    // The account of Velto's mark in a keyring that holds the phones: "keyring-" and 32 random hex digits,
    // which no phone's account (its identifier's 32 hex digits alone) can be.
    static constexpr std::string_view markPrefix = "keyring-";
    // Status of a write refused because the keyring that holds the items is closed: nothing written.
    static constexpr int32_t holderClosed = SecretStore::placeAway;
    // The keyring a new item goes to while a recorded holder is away, where it is open and may not be that
    // holder locked.
    std::optional<std::string> placeInsteadOfAway() override;
    void stopWaitingForAway() override;
    // The keyring a new item goes to, named by its label; none before the first answer, or without one.
    std::optional<std::string> newItemsPlace() override;
    // The default keyring, a keyring that holds the items or an item read last is locked: open() unlocks it.
    bool isLocked() override;
    // A new item can go to the default keyring, and no item read last is locked.
    bool isOpen() override;
    // Items locked one by one, while every keyring is unlocked.
    bool withholdsItemsOnly() override;
    Opening open() override;
    // The keyring a new item goes to is unlocked (others may not be), and the service refuses nothing.
    bool takesNewItems() override;
    // Unlocks the keyring a new item goes to, and no other; makes one where there is none, as open() does.
    Opening openForNewItems() override;
    void setAccessObserver(std::function<void()> observer) override;
    // A second observer, told of the same changes: the item alone's reader (the studio password field), so
    // that every view hears of a lock, an unlock or a leave given at once. As setAccessObserver otherwise.
    void setAloneObserver(std::function<void()> observer);
    void setDialogParent(std::function<std::string()> window) override;
    void stopAsking() override;
    void stopOpening() override;
    // The keyrings the last read of all the items left unsearched, being locked, hold a phone: one turned
    // away for want of them shows it. Followed from now on, as the keyrings seen to hold items are.
    void phoneTurnedAway() override;

    // ---- An item alone in a service of its own, with no account (the studio's password). Read by a look,
    // written over where a look finds it and removed there, so that nothing asks the user anything: a locked
    // keyring it is in or would go to, or the item locked one by one, answers `secretservice::locked` with
    // words that name it. Its keyring and its own lock are counted in isLocked(), isOpen() and open(), so
    // that the user's one Unlock lets Velto read it with the phones.
    Lookup<SecretBytes> readAlone(const std::string& service);
    // 0, or why not in the words the user is told; with no secret, removes it.
    secretservice::Outcome storeAlone(const std::string& service, const std::string& label,
                                      const std::optional<std::span<const uint8_t>>& secret);

    // Where the default keyring stands now; starts asking on the first call.
    SecretServiceAccess::State access();
    // Waits, at most that long, for the first answer; whether it is in.
    bool waitForAnswer(int milliseconds) { return watch().waitForAnswer(milliseconds); }

private:
    // A cancellable for one call, which stopAsking() cancels; cancelled already once it has been called.
    class Call;
    SecretServiceAccess& watch();
    // Why the service cannot be asked now, from the state last seen; none while it answers.
    std::optional<std::string> stateProblem();
    // Waits for the first answer, and asks again first where the last answer was a failure that may pass:
    // the state a write or an open() goes by.
    SecretServiceAccess::State freshState();
    // One search of the service's items (by account when one is given), or why it cannot tell. A search whose
    // secrets did not all come is made again once.
    Lookup<secretservice::Found> searched(const std::string& service, const std::string* account,
                                          bool withSecrets, secretservice::Scope scope);
    // Notes what a read saw: the keyrings that hold items, and those said to withhold them, followed from
    // then on (after a read of all the items, only those), and the items locked one by one.
    void noteSeen(const secretservice::Found& found, bool whole,
                  const std::vector<std::string>& withholding = {});
    // "the Work keyring is locked", for a write these keyrings (collections' object paths) or items refused.
    std::string lockedWords(const secretservice::Outcome& outcome);
    std::string dialogParent();
    // Calls the observers, under their lock.
    void tellObservers();
    // Where the keyrings recorded to hold the items stand: the one state that every read, find, list, write,
    // removal and open answers from.
    struct Holders {
        // Recorded holders no keyring shows now, by label (a KeePassXC database closed, or gone).
        std::vector<std::string> away;
        // Their object paths, in the same order.
        std::vector<std::string> awayAt;
        // Locked keyrings that may be a recorded holder (its object path or label): only their unlock can
        // bring the items.
        std::vector<std::string> locked;
    };
    // From a look of every item of the service (`seen`), which also notes the marks it shows; none where no
    // holder is recorded, or the service is not KeePassXC (only KeePassXC closes a keyring out of sight).
    Holders holdersIn(const secretservice::Found& seen);
    // As last worked out while nothing has changed in the service since, else from a look of its own; none
    // for another service's items.
    Holders holdersNow(const std::string& service);
    // From a look of its own, as the service stands now.
    Holders holdersLooked(const std::string& service, std::optional<uint64_t> changes);
    // openForNewItems() before the holders are looked at again.
    Opening openTarget();
    // The service whose items' holders are recorded.
    std::string recordedService();
    // From a look of every item of the service, held from then on while the service's count of changes
    // (taken before the look) stays as it was.
    // None for another service's items.
    Holders settleHolders(const std::string& service, const secretservice::Found& seen,
                          std::optional<uint64_t> changes);
    // As last worked out, asking nobody.
    Holders holdersSeen();
    // "the paired phones are in the Velto keyring, which is closed - open it in KeePassXC"; none while every
    // keyring recorded is there.
    // A keyring of the same name as one away (two KeePassXC databases named alike) is told apart from it by
    // each one's file.
    std::optional<std::string> awayWords(const Holders& holders);
    // Whether the service lists a keyring of this label at another path than this one.
    bool namesakeListed(const std::string& label, const std::string& path);
    // Velto's marks, which a read of the items leaves out.
    static void dropMarks(secretservice::Found& found);
    // Has kwalletd write what it holds of a change now, before the change is said done: it writes a wallet's
    // file only some seconds later, and not at all when it ends with the session's compositor first. A
    // write that fails leaves the change made, the item in kwalletd, which writes it on its own as before:
    // what did not happen is said in the hub log, a pairing is still kept and a forget still made.
    void writeThrough(GCancellable* cancellable);
    // Puts Velto's mark into the keyring that now holds this account's item, unless it has one already.
    void markHolder(const std::string& service, const std::string& account, GCancellable* cancellable);
    // The keyrings' labels as last seen ("" for one not seen), for the words that name them.
    std::vector<std::string> labelsOf(const std::vector<std::string>& keyrings);
    // "the Work keyring is locked", "the Work keyring keeps it locked": for these keyrings or items.
    std::string aloneLockedWords(const std::vector<std::string>& keyrings,
                                 const std::vector<std::string>& items);
    // Asks the service to unlock these keyrings and items with its dialog, and looks at what it did.
    Opening unlock(const std::vector<std::string>& keyrings, const std::vector<std::string>& items,
                   GCancellable* cancellable);
    // Notes the items of Velto's locked one by one in the keyrings that are unlocked now.
    void lockedOneByOne(GCancellable* cancellable);
    // What a refusal the service holds is told as, with what the user can do.
    std::string refusal();
    // Rewrites what a read says where the items it could not read are those the service refuses, or those the
    // user let Velto read once.
    void explainWithheld(const secretservice::Found& found, ItemsRead& read);

    std::mutex callsMutex_;
    // Each call under way, and whether it is an open().
    std::map<GCancellable*, bool> calls_;
    bool stopped_ = false;
    std::mutex failureMutex_;
    std::string writeFailure_;
    std::string lockedFailure_;
    std::mutex seenMutex_;
    // The keyrings a read found items in; those said to withhold them only because nothing could be read; the
    // items a read found locked one by one.
    std::vector<std::string> holders_;
    std::vector<std::string> suspects_;
    std::vector<std::string> lockedItems_;
    // The keyrings that hold, or may hold, an item alone (readAlone), and those items locked one by one.
    std::vector<std::string> aloneKeyrings_;
    std::vector<std::string> aloneLocked_;
    // The keyrings the last read of all the items left unsearched.
    std::vector<std::string> unsearched_;
    // The keyrings an earlier run saw hold the items: object path, label and mark ("" where an older Velto
    // left none), for the items of `markService_`.
    struct Recorded {
        std::string path;
        std::string label;
        std::string mark;
    };
    std::vector<Recorded> expected_;
    std::string markService_;
    // The marks seen, by keyring (object path).
    std::map<std::string, std::string> marks_;
    // The holders as last worked out, and the count of the service's changes they were worked out at.
    Holders holdersSeen_;
    std::optional<uint64_t> holdersAt_;
    // The service refused the items without asking (by a decision it holds for Velto's connection), and who
    // serves it ("keepassxc").
    bool refused_ = false;
    // The user's last Unlock of items alone was answered by closing the access dialog: KeePassXC answers
    // "Deny All & Future" so too, which only the next ask tells apart.
    bool itemsDismissed_ = false;
    std::string refusedBy_;
    // The items the user let Velto read through open()'s dialog in this run.
    std::vector<std::string> granted_;
    // The accounts passOver() named.
    std::vector<std::string> passedOver_;
    std::function<std::string()> dialogParent_;
    std::mutex observerMutex_;
    std::function<void()> observer_;
    std::function<void()> aloneObserver_;
    std::once_flag watchStarted_;
    // The watch once made, for stopAsking() from any thread.
    std::atomic<SecretServiceAccess*> started_{nullptr};
    // Declared last: its thread, which calls the observer, stops before the members above go.
    std::unique_ptr<SecretServiceAccess> watch_;
};

} // namespace velto
