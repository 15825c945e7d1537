#include "security/ErrorAdvice.h"

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "net/NetError.h"
#include "security/TrustStoreError.h"

namespace velto {
namespace {

// A version of 10 or more means the phone speaks a newer wire than this Mac.
constexpr uint32_t kFirstNewerVersion = 10;

std::string_view netSentence(const NetError& error) {
    switch (error.kind()) {
    case NetError::Case::oversizedFrame:
        return "That device sent a message Velto could not read.";
    case NetError::Case::handshakeFailed:
        return "That device would not accept a secure connection. Pair again to fix it.";
    case NetError::Case::listenerFailed:
        return "Velto could not start listening for devices. Another copy may already be running.";
    case NetError::Case::connectionFailed:
        return "The connection to that device could not be opened.";
    case NetError::Case::advice:
        return error.text();
    case NetError::Case::timedOut:
        return "That device did not answer in time.";
    }
    return {};
}

std::string trustSentence(const TrustStoreError& error) {
    switch (error.kind()) {
    case TrustStoreError::Kind::writeFailed:
        // What holds the pairings says why (a locked keyring, a file that does not parse): that is what is
        // true, whichever holds them.
        if (!error.reason().empty()) return "The pairing could not be saved: " + error.reason() + ".";
        return "The pairing could not be saved. Unlock the login keyring and pair again.";
    case TrustStoreError::Kind::writeNotReadableBack:
        // What the store holds now, where it says.
        if (!error.reason().empty())
            return "The pairing could not be read back, so it was not kept: " + error.reason() + ".";
        return "The pairing was saved but could not be read back, so it would not have survived a restart.";
    case TrustStoreError::Kind::forgetFailed:
        return "The phone could not be forgotten, so it is still paired.";
    case TrustStoreError::Kind::unreadable:
        return "The pairing was not saved, as the paired phones cannot be read now. Pair again once they "
               "can.";
    }
    return {};
}

std::string_view protocolSentence(const ProtocolError& error) {
    if (error.kind() == ProtocolError::Kind::unsupportedVersion) {
        if (error.value() >= kFirstNewerVersion)
            return "This computer is running an older version of Velto. Update it, then try again.";
        return "That iPhone is running an older version of Velto. Update it from the App Store, then try "
               "again.";
    }
    return "That device sent something Velto could not read.";
}

std::string_view transportSentence(const TransportError& error) {
    switch (error.kind()) {
    case TransportError::Kind::closed:
        return "The connection to that device closed.";
    case TransportError::Kind::unreachable:
        return "That device could not be reached.";
    case TransportError::Kind::backpressureDropped:
        return "The connection could not keep up and dropped a message.";
    }
    return {};
}

std::string generic(ErrorAdvice::LogLocation detailIn) {
    return std::string("Something went wrong. ") + (detailIn == ErrorAdvice::LogLocation::macActivity
                                                        ? "The Activity list has the details."
                                                        : "Logs has the details.");
}

} // namespace

std::string ErrorAdvice::text(const std::exception& error, LogLocation detailIn) {
    if (const auto* e = dynamic_cast<const NetError*>(&error)) return std::string(netSentence(*e));
    if (const auto* e = dynamic_cast<const TrustStoreError*>(&error)) return trustSentence(*e);
    if (const auto* e = dynamic_cast<const ProtocolError*>(&error)) return std::string(protocolSentence(*e));
    if (const auto* e = dynamic_cast<const TransportError*>(&error))
        return std::string(transportSentence(*e));
    return generic(detailIn);
}

std::string ErrorAdvice::text(const std::exception_ptr& error, LogLocation detailIn) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return text(e, detailIn);
    } catch (...) {
    }
    return generic(detailIn);
}

std::optional<ErrorAdvice::VersionRecovery> ErrorAdvice::versionRecovery(const std::exception& error) {
    const auto* e = dynamic_cast<const ProtocolError*>(&error);
    if (!e || e->kind() != ProtocolError::Kind::unsupportedVersion) return std::nullopt;
    return e->value() >= kFirstNewerVersion ? VersionRecovery::updateMac : VersionRecovery::updatePhone;
}

std::optional<ErrorAdvice::VersionRecovery> ErrorAdvice::versionRecovery(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return versionRecovery(e);
    } catch (...) {
    }
    return std::nullopt;
}

std::string_view ErrorAdvice::destination(VersionRecovery recovery) {
    return recovery == VersionRecovery::updateMac ? "https://velto.app/velto/update"
                                                  : "https://apps.apple.com/app/velto-trackpad/id6740212345";
}

std::string_view ErrorAdvice::title(VersionRecovery recovery) {
    return recovery == VersionRecovery::updateMac ? "Download Velto for Mac" : "Open Velto in the App Store";
}

} // namespace velto
