#pragma once

#include "security/ForgottenPairings.h"
#include "security/SecretStore.h"
#include "security/TrustStore.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The paired phones as one secret item per phone: account = the identifier's 32 hex digits, label = the
// display name, secret = the key bytes, kept in one of two keychains: `dataProtection` (on Linux the Secret
// Service) or `legacyFile` (the private file store).
//
// Which one keeps them is asked again at every call, never decided for the run: a keyring service may start
// after Velto (KeePassXC is not started on demand), or leave. Once the Secret Service has been seen keeping
// the phones, a marker beside the file store remembers it, and while no service runs the phones it keeps are
// "cannot tell": read as a problem that says which service to start, never as "not paired", and no pairing
// goes elsewhere meanwhile. Phones the file store holds (paired before any service was seen) are read with
// the keyring's while it runs, and moved into it at the next pairing it takes. Nothing here asks the user
// anything.
class KeychainTrustStore final : public TrustStore {
public:
    enum class Backend : uint8_t { dataProtection, legacyFile };

    static constexpr std::string_view defaultService = "com.velto.pairedPeers";
    static constexpr std::string_view uiTestService = "com.velto.mac.uitest";
    // How the words start while the keyring service that keeps the phones is not running.
    static constexpr std::string_view serviceAwayProblem = "the keyring service is not running";
    // Status of a write or removal refused because that service is not running.
    static constexpr int32_t serviceAwayStatus = -8;

    // The name of the program that serves the Secret Service now ("KeePassXC"), where it can be told.
    using ServiceName = std::function<std::optional<std::string>()>;

    // Given the same store twice (a private state folder's file store), that store keeps the phones. A
    // `dataProtection` store that cannot tell whether it is there (isPresent() none) is probed once, with a
    // throw-away item, and what the probe finds holds for the run.
    KeychainTrustStore(std::string service, std::shared_ptr<SecretStore> dataProtection,
                       std::shared_ptr<SecretStore> legacyFile, ServiceName serviceName = {});

    const std::string& service() const { return service_; }
    // Which keeps the phones, as last seen: `dataProtection` while its service runs, and while it is away
    // after it was seen keeping them.
    Backend backend() const {
        return keeping_.load() == Keeping::file ? Backend::legacyFile : Backend::dataProtection;
    }
    // Whether a private state folder's file store keeps the phones, apart from the keyring: its service is
    // never used, running or not.
    bool keptApart() const { return keyring_ == files_; }
    // Whether, as last seen, the keyring service that keeps the phones is not running.
    bool serviceAway() const { return keeping_.load() == Keeping::keyringAway; }

    Lookup<PairedPeer> peer(const IdempotencyKey& deviceID) override;
    std::vector<PairedPeer> allPeers() override;
    // Every phone in one look of the keychain: the phones read whole stand; a phone kept but not read
    // (locked, two copies that disagree) makes a partial reading with why; a keychain that cannot be read at
    // all gives a problem and no phones.
    Reading read() override;
    // Writes the new item over the old one; when it does not read back, the old item is put back. Nothing is
    // written where the old item could not be read: it could not be put back. Into the keyring, the file
    // store's phones follow it there.
    Lookup<PairedPeer> remember(const PairedPeer& peer) override;
    void forget(const IdempotencyKey& deviceID) override;
    void forgetEverything() override;
    // The items' stamp with this object's writes counted in; none when the keychain cannot tell.
    std::optional<StoreStamp> changeStamp() override;
    // Why the paired phones cannot be read (an unreadable keychain file, say), naming where they are kept;
    // none when they can. While there is one, allPeers() and remember() fail.
    std::optional<std::string> readProblem() override;
    // From where the phones were kept at the last look: nobody is asked, not even the bus.
    bool isOpen() override;
    SecretStore::Opening open() override;
    bool takesNewPhones() override;
    SecretStore::Opening openForNewPhones() override;
    bool isLocked() override;
    bool withholdsItemsOnly() override;
    // What holds the items, as the user is told.
    std::string holder() const;
    std::optional<std::string> newPhonesPlace() override;
    void setAccessObserver(std::function<void()> observer) override;
    void phoneTurnedAway() override;
    // The record of where the phones were is written afresh from the places there now, and names no phone:
    // those kept in the place given up are paired again by the user.
    void stopWaitingForAway() override;
    void stopAsking() override;
    void setDialogParent(std::function<std::string()> window) override;
    void stopOpening() override;

private:
    enum class Keeping : uint8_t { keyring, keyringAway, file };
    // Where the phones are kept now, and while the keyring is away, why they cannot be read.
    struct Place {
        Keeping keeping;
        std::optional<std::string> away;
    };

    // As peer(), allPeers() and read() before Velto's record of ended pairings is asked.
    Lookup<PairedPeer> peerKept(const IdempotencyKey& deviceID);
    std::vector<PairedPeer> allPeersKept();
    Reading readKept();
    // Removes every item listed (lists[i] from stores[i]).
    void removeAll(const std::vector<SecretStore*>& stores,
                   const std::vector<Lookup<std::vector<SecretStore::Item>>>& lists);
    // Removes the phone from wherever it is kept; `where` as place() told it.
    void forgetKept(const std::string& account, const Place& where);
    static std::optional<PairedPeer> peerOf(const SecretStore::Item& item);
    // The phone's pairing a write went over: the keyring's item it read, or the file's where that is later.
    static Lookup<PairedPeer> overwritten(const Lookup<SecretStore::Item>& earlier,
                                          const std::optional<SecretStore::Item>& inFile);
    static Lookup<PairedPeer> readAccount(SecretStore& store, const std::string& service,
                                          const std::string& account);
    // `held`, where given, gets the accounts of the service's items the store was seen holding, read or not.
    static Reading readFrom(SecretStore& store, const std::string& service,
                            std::vector<std::string>* held = nullptr);
    static std::vector<PairedPeer> allPeersOf(SecretStore& store, const std::string& service);
    // Asks where the phones are kept now (the keyring service there or not, the marker), and notes it.
    Place place();
    SecretStore& store(Keeping keeping) { return keeping == Keeping::file ? *files_ : *keyring_; }
    // Whether the file store keeps phones besides the keyring: a place with no second store keeps none.
    bool hasSecondStore() const { return keyring_ != files_ && !probed_; }
    // The marker that says the keyring has kept the phones: its label names the service when it was known.
    Lookup<SecretStore::Item> marker();
    // Whether Velto never saw the keyring keep a phone (no marker, definitely), so that a locked one holds
    // none of its phones as far as it knows.
    bool neverKeptInKeyring();
    // What the marker records: the keyring's lines of where the phones are (its keyrings and their marks),
    // and the accounts of the phones kept there.
    struct Record {
        std::vector<std::string> places;
        std::vector<std::string> phones;
        // Phones the user forgot while the keyring that keeps them was away: refused from then on, and their
        // items removed once it is there again.
        std::vector<std::string> forgets;
    };
    static Record recordOf(const Lookup<SecretStore::Item>& kept);
    // Writes the record over `kept` where it changed, naming the service (or as before where none is told).
    void writeRecord(const Lookup<SecretStore::Item>& kept, std::optional<std::string> name,
                     const Record& record);
    // Sets the marker (`kept` as read), naming the service that runs now where it can be told: where the
    // phones are as this read saw, and these phones with those recorded before; a failure leaves it unset.
    void markKeptInKeyring(const Lookup<SecretStore::Item>& kept, const std::vector<std::string>& phonesNow);
    // The phone (each, for none) forgotten: taken out of the record, which goes once no phone is left;
    // `pending`: its item is still to be removed from the keyring, which is away.
    void forgetInRecord(const std::optional<std::string>& account, bool pending = false);
    // Removes the items of phones forgotten while their keyring was away, where it is there now; those
    // still to be removed.
    std::vector<std::string> finishForgets(const Lookup<SecretStore::Item>& kept);
    // Tells the keyring which of its keyrings the marker (`kept` as read) says keep the phones.
    void expectRecordedPlaces(const Lookup<SecretStore::Item>& kept);
    // Whether Velto's record of ended pairings is kept and consulted: wherever a keyring may hold the phones.
    bool keepsPairings() const { return keyring_ != files_; }
    // The pairings Velto ended or made, as last written; cannot tell where its file cannot be read.
    Lookup<ForgottenPairings::Record> pairings();
    // Takes out of the reading every phone the record does not admit; the keyring's items of phones forgotten
    // outright go where it lets them. Under the write lock.
    void admitOnly(Reading& reading, const ForgottenPairings::Record& record);
    // A read whole that lacks phones the record keeps: said, rather than those phones taken for unpaired.
    static void movedAway(Reading& reading, const std::vector<std::string>& recorded,
                          const std::optional<std::string>& service);
    // Moves the file store's phones into the keyring, each one removed from the file once the keyring reads
    // it back; `written` is in the keyring already. What cannot be moved stays where it is.
    void moveFilePhonesIntoKeyring(const PairedPeer& written);
    // `earlier` is set to what the write goes over, as it read it, before anything can fail.
    void rememberIn(SecretStore& items, const PairedPeer& peer, Lookup<SecretStore::Item>& earlier);
    std::string markerService() const { return service_ + ".keyring"; }

    std::string service_;
    std::shared_ptr<SecretStore> keyring_;
    std::shared_ptr<SecretStore> files_;
    ServiceName serviceName_;
    // A keyring that cannot tell whether it is there was probed once: the probe's choice holds.
    bool probed_ = false;
    std::atomic<Keeping> keeping_{Keeping::file};
    ForgottenPairings pairings_;
    // Every read-modify-write of the records beside the file store, and every writer, one at a time: a
    // remember's restore never undoes another thread's forget, and a read never writes back a record older
    // than a forget made while it read the keyring.
    std::mutex writeMutex_;
    std::atomic<uint64_t> writes_{0};
};

// The raw value: "dataProtection" or "legacyFile".
std::string_view rawValue(KeychainTrustStore::Backend backend);

} // namespace velto
