#pragma once

#include "VeltoCore/base/Lookup.h"
#include "VeltoCore/base/SecretBytes.h"
#include "security/SecretStore.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

struct PairedPeer;

// Velto's own lasting record of the pairings it ended, kept beside the record of where the phones are (one
// item of the private file store, so one owner-only file in Velto's keychain folder, replaced atomically).
// Never inferred from an item's absence in a keyring: a copy of a database, a backup, an item restored from a
// Recycle Bin, or a database given up and come back all still hold a forgotten phone's key, and none of them
// admits it again.
//
// Lines: `forgot <account>`, a phone forgotten, refused whatever key it holds; `paired <account> <sha-256>`,
// the pairing Velto made last for a phone, whose key alone is admitted. A forget turns the second into the
// first; only a new pairing of the phone (a new key) turns a forget back into a pairing. Not safe to call
// from several threads at once: its owner runs every change under one lock.
class ForgottenPairings {
public:
    struct Record {
        std::set<std::string> forgot;
        // The account's key fingerprint.
        std::map<std::string, std::string> paired;
        bool operator==(const Record&) const = default;

        // Whether a read item of this account with this key pairs a phone: not forgotten, and the key Velto
        // wrote last where it knows one.
        bool admits(const std::string& account, const SecretBytes& key) const;
        bool admits(const PairedPeer& peer) const;
        // Forgotten outright (any key refused), as opposed to an old key of a phone paired again.
        bool forgotten(const std::string& account) const { return forgot.contains(account); }
    };

    // `files`: the private file store; `service`: the phones' service, the record's own is named after it.
    ForgottenPairings(std::shared_ptr<SecretStore> files, const std::string& service);

    // Found (empty where nothing was ever forgotten or paired), or cannot tell when the file cannot be read:
    // then no phone is admitted.
    Lookup<Record> read();
    // Writes the record; whether it was seen written.
    bool write(const Record& record);

    // The pairing of these accounts ended; the forget is written before any store is touched. False when it
    // could not be written: nothing is to be removed then.
    bool forget(const std::vector<std::string>& accounts);
    // The phone paired with this key: its forget, if any, gives way to the pairing. Whether it was written.
    bool paired(const std::string& account, const SecretBytes& key);

    // The key's fingerprint as the record keeps it: hex SHA-256 over a label and the key, which tells one
    // pairing from another and gives nothing of the key.
    static std::string fingerprint(const SecretBytes& key);

private:
    std::shared_ptr<SecretStore> files_;
    std::string service_;
};

} // namespace velto
