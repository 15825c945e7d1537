#include "VeltoCore/diagnostics/VerdictPresenter.h"

namespace velto {

LinkDoctor::Verdict VerdictPresenter::present(const LinkDoctor::Verdict& fresh, double nowSeconds) {
    if (LinkDoctor::isDegraded(fresh)) {
        heldDegraded = fresh;
        lastDegradedSeconds = nowSeconds;
        return fresh;
    }
    if (heldDegraded) {
        if (nowSeconds - lastDegradedSeconds < holdSeconds) return *heldDegraded;
        heldDegraded.reset();
    }
    return fresh;
}

} // namespace velto
