#include "security/AdmissionControl.h"

namespace velto {

AdmissionControl::Decision AdmissionControl::evaluate(const IdempotencyKey& deviceID) const {
    if (auto peer = store->peer(deviceID)) return {Decision::Admit{std::move(*peer)}};
    if (pairingWindowOpen) return {Decision::RejectUnpaired{}};
    return {Decision::RejectPairingClosed{}};
}

} // namespace velto
