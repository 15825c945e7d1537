#include "tools/GestureScript.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velto {

using namespace std::chrono_literals;

GestureScript GestureScript::demo() {
    return {{
        Move{{120, 0}, 250ms},
        Move{{0, 120}, 250ms},
        Move{{-120, 0}, 250ms},
        Move{{0, -120}, 250ms},
        Pause{100ms},
        Click{MouseButton::left},
        Pause{100ms},
        Drag{{80, 40}, 400ms},
        Pause{100ms},
        Scroll{{0, -200}, 400ms},
        Scroll{{0, 200}, 400ms},
    }};
}

GestureScript GestureScript::tour() {
    GestureScript script = demo();
    script.steps.push_back(Pause{100ms});
    script.steps.push_back(Swipe{SwipeAxis::horizontal, 1.0, 300ms});
    return script;
}

std::optional<GestureScript> GestureScript::named(std::string_view name) {
    if (name == "demo") return demo();
    if (name == "tour") return tour();
    if (name == "tap") return GestureScript{{Click{MouseButton::left}}};
    if (name == "hold") return GestureScript{{Drag{{120, 60}, std::chrono::seconds(60)}}};
    return std::nullopt;
}

std::size_t GestureScript::framesFor(Duration duration, double framesPerSecond) {
    const double seconds = std::chrono::duration<double>(duration).count();
    const double frames = std::round(seconds * framesPerSecond);
    // At least one frame, so a very short step still moves; a bounded count whatever the input.
    if (!std::isfinite(frames) || frames < 1) return 1;
    return std::size_t(std::min(frames, 1e6));
}

std::size_t GestureScript::pointerFrameCount(double framesPerSecond) const {
    std::size_t count = 0;
    for (const auto& step : steps) {
        if (const auto* move = std::get_if<Move>(&step)) count += framesFor(move->duration, framesPerSecond);
        if (std::holds_alternative<Click>(step)) count += 2;
        if (const auto* drag = std::get_if<Drag>(&step))
            count += framesFor(drag->duration, framesPerSecond) + 1;
    }
    return count;
}

std::size_t GestureScript::scrollFrameCount(double framesPerSecond) const {
    std::size_t count = 0;
    for (const auto& step : steps)
        if (const auto* scroll = std::get_if<Scroll>(&step))
            count += framesFor(scroll->duration, framesPerSecond);
    return count;
}

} // namespace velto
