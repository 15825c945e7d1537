/*
 * Turns the store's three-way answer into a decision; the pairing window only chooses which
 * rejection a phone the store lacks gets.
 */
#include "security/AdmissionControl.h"

namespace velto {

AdmissionControl::Decision AdmissionControl::evaluate(const IdempotencyKey& deviceID) const {
    auto peer = store->peer(deviceID);
    if (peer.isFound()) return {Decision::Admit{std::move(peer).value()}};
    if (peer.isUnknown()) return {Decision::Undecided{peer.problem().why}};
    if (pairingWindowOpen) return {Decision::RejectUnpaired{}};
    return {Decision::RejectPairingClosed{}};
}

} // namespace velto
