#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <cstdint>
#include <string>

namespace velto {

// Failures of the link layer. Thrown, never compared; the payload of the text cases is the platform's text.
class NetError : public VeltoError {
public:
    enum class Case { oversizedFrame, handshakeFailed, listenerFailed, connectionFailed, advice, timedOut };

    static NetError oversizedFrame(int64_t length);
    static NetError handshakeFailed(std::string reason);
    static NetError listenerFailed(std::string reason);
    static NetError connectionFailed(std::string reason);
    static NetError advice(std::string sentence);
    static NetError timedOut();

    Case kind() const { return kind_; }
    // The length of oversizedFrame; 0 for the other cases.
    int64_t length() const { return length_; }
    // The reason or sentence of the text cases; empty for the others.
    const std::string& text() const { return text_; }

private:
    NetError(Case kind, int64_t length, std::string text, std::string description)
        : VeltoError(std::move(description))
        , kind_(kind)
        , length_(length)
        , text_(std::move(text)) {}

    Case kind_;
    int64_t length_;
    std::string text_;
};

} // namespace velto
