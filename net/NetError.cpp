#include "net/NetError.h"

#include <fmt/format.h>

namespace velto {

NetError NetError::oversizedFrame(int64_t length) {
    return {Case::oversizedFrame, length, {}, fmt::format("oversizedFrame({})", length)};
}

NetError NetError::handshakeFailed(std::string reason) {
    auto d = fmt::format("handshakeFailed(\"{}\")", reason);
    return {Case::handshakeFailed, 0, std::move(reason), std::move(d)};
}

NetError NetError::listenerFailed(std::string reason) {
    auto d = fmt::format("listenerFailed(\"{}\")", reason);
    return {Case::listenerFailed, 0, std::move(reason), std::move(d)};
}

NetError NetError::connectionFailed(std::string reason) {
    auto d = fmt::format("connectionFailed(\"{}\")", reason);
    return {Case::connectionFailed, 0, std::move(reason), std::move(d)};
}

NetError NetError::advice(std::string sentence) {
    auto d = fmt::format("advice(\"{}\")", sentence);
    return {Case::advice, 0, std::move(sentence), std::move(d)};
}

NetError NetError::timedOut() {
    return {Case::timedOut, 0, {}, "timedOut"};
}

} // namespace velto
