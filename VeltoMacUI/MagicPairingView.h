#pragma once

// The animated artwork of one pairing code: made once when the view is created, then drawn at the
// choreography time of each frame. With reduce motion the finished card shows at once and nothing animates.

#include "VeltoMacUI/GreyImage.h"
#include "VeltoMacUI/MagicPairingStage.h"
#include "VeltoMacUI/PairingArtwork.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace velto {

class MagicPairingView {
public:
    using Clock = std::chrono::steady_clock;

    // `start` is when the view was first created; a view made anew plays the reveal from the beginning.
    MagicPairingView(std::string_view code, bool reduceMotion, Clock::time_point start = Clock::now());

    // None when the code gives no artwork; then `still()` holds the plain QR image when there is one.
    const std::optional<PairingArtwork>& artwork() const { return artwork_; }
    const std::optional<GreyImage>& still() const { return still_; }
    Clock::time_point start() const { return start_; }

    bool reduceMotion() const { return reduceMotion_; }
    // The desktop's setting may change while the view is shown.
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    // Whether frames must keep coming: only an artwork animates, and not under reduce motion. The ring keeps
    // turning after the reveal, so this stays true for as long as the view is shown.
    bool animates() const { return artwork_ && !reduceMotion_; }

    // Choreography time of a frame drawn at `now`: the finished card under reduce motion.
    double elapsed(Clock::time_point now) const;
    // The frame at `now`; none without an artwork.
    std::optional<MagicPairingStage> stage(Clock::time_point now) const;

private:
    std::optional<PairingArtwork> artwork_;
    std::optional<GreyImage> still_;
    Clock::time_point start_;
    bool reduceMotion_;
};

} // namespace velto
