#include "VeltoMacUI/MagicPairingView.h"

#include "VeltoMacUI/PairingQRImage.h"

namespace velto {

MagicPairingView::MagicPairingView(std::string_view code, bool reduceMotion, Clock::time_point start)
    : artwork_(PairingArtwork::make(code))
    , start_(start)
    , reduceMotion_(reduceMotion) {
    if (!artwork_) still_ = PairingQRImage::make(code, PairingArtwork::codeSide);
}

double MagicPairingView::elapsed(Clock::time_point now) const {
    if (reduceMotion_) return PairingChoreography::settledAt;
    return std::chrono::duration<double>(now - start_).count() * PairingChoreography::timeScale;
}

std::optional<MagicPairingStage> MagicPairingView::stage(Clock::time_point now) const {
    if (!artwork_) return std::nullopt;
    return MagicPairingStage{*artwork_, elapsed(now)};
}

} // namespace velto
