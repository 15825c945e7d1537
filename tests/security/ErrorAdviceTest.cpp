/*
 * Holds ErrorAdvice to the exact words a user reads when something fails. Each failure is wrapped
 * as a std::exception_ptr, then passed to text for its sentence and to versionRecovery for the
 * update to offer, if one would help. What is not recognised gets a generic sentence that names
 * the log to look in. Sentences are compared whole, so a change of wording has to be made here
 * too.
 */
#include "security/ErrorAdvice.h"

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "net/NetError.h"
#include "security/TrustStoreError.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace velto {
namespace {

using Recovery = ErrorAdvice::VersionRecovery;
constexpr auto kMac = ErrorAdvice::LogLocation::macActivity;

// The exception_ptr holds the static type E, so E must stay deduced: passing an error as its base
// class would slice it, and the failures could no longer be told apart.
template <class E> std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(ErrorAdviceTest, OneSentencePerKnownFailure) {
    struct Case {
        std::exception_ptr error;
        std::string sentence;
        // Set in the version rows alone. The boundary lies between 9 and 10: versions 10 and 11
        // ask for an update of this computer, 9 and 7 for one of the iPhone.
        std::optional<Recovery> recovery;
    };
    // Shared by the malformed field, bad magic and trailing bytes rows: the field name, the magic
    // number and the byte count stay out of the sentence.
    const std::string unreadable = "That device sent something Velto could not read.";
    // A bare status, -25300 or 7, is not shown. A reason takes the place of the unlocking advice
    // and gets a full stop.
    const Case cases[] = {
        {thrown(NetError::oversizedFrame(5'000'000)), "That device sent a message Velto could not read.", {}},
        {thrown(NetError::handshakeFailed("tls alert")),
         "That device would not accept a secure connection. Pair again to fix it.",
         {}},
        {thrown(NetError::listenerFailed("address in use")),
         "Velto could not start listening for devices. Another copy may already be running.",
         {}},
        {thrown(NetError::connectionFailed("refused")),
         "The connection to that device could not be opened.",
         {}},
        {thrown(NetError::advice("Plug the cable back in.")), "Plug the cable back in.", {}},
        {thrown(NetError::timedOut()), "That device did not answer in time.", {}},
        {thrown(TrustStoreError::writeFailed(-25300)),
         "The pairing could not be saved. Unlock the login keyring and pair again.",
         {}},
        {thrown(TrustStoreError::writeFailed(7)),
         "The pairing could not be saved. Unlock the login keyring and pair again.",
         {}},
        // Where the store says why, that is said: what holds the pairings may be a file, not a keyring.
        {thrown(TrustStoreError::writeFailed(74,
                                             "/home/u/.local/share/velto/keychain: a keys file there does "
                                             "not parse")),
         "The pairing could not be saved: /home/u/.local/share/velto/keychain: a keys file there does not "
         "parse.",
         {}},
        {thrown(TrustStoreError::writeFailed(-3, "the Login keyring is locked")),
         "The pairing could not be saved: the Login keyring is locked.",
         {}},
        {thrown(TrustStoreError::writeNotReadableBack()),
         "The pairing was saved but could not be read back, so it would not have survived a restart.",
         {}},
        {thrown(ProtocolError::unsupportedVersion(11)),
         "This computer is running an older version of Velto. Update it, then try again.",
         Recovery::updateMac},
        {thrown(ProtocolError::unsupportedVersion(10)),
         "This computer is running an older version of Velto. Update it, then try again.",
         Recovery::updateMac},
        {thrown(ProtocolError::unsupportedVersion(9)),
         "That iPhone is running an older version of Velto. Update it from the App Store, then try again.",
         Recovery::updatePhone},
        {thrown(ProtocolError::unsupportedVersion(7)),
         "That iPhone is running an older version of Velto. Update it from the App Store, then try again.",
         Recovery::updatePhone},
        {thrown(ProtocolError::malformedField("hello.deviceName")), unreadable, {}},
        {thrown(ProtocolError::badMagic(0x1234)), unreadable, {}},
        {thrown(ProtocolError::trailingBytes(3)), unreadable, {}},
        {thrown(TransportError::closed()), "The connection to that device closed.", {}},
        {thrown(TransportError::unreachable()), "That device could not be reached.", {}},
        {thrown(TransportError::backpressureDropped()),
         "The connection could not keep up and dropped a message.",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorAdvice::text(c.error, kMac), c.sentence);
        // Checked on every row, so an empty recovery also proves that no update is offered for
        // that failure.
        EXPECT_EQ(ErrorAdvice::versionRecovery(c.error), c.recovery) << c.sentence;
    }
}

TEST(ErrorAdviceTest, AnyOtherFailureGetsTheGenericSentence) {
    // A standard exception of no known type, a thrown value that is no std::exception, and no
    // exception at all. std::rethrow_exception requires a non-null pointer, so the last must be
    // caught before any rethrow.
    for (const auto& error : {thrown(std::runtime_error("platform")), thrown(42), std::exception_ptr{}}) {
        EXPECT_EQ(ErrorAdvice::text(error, kMac), "Something went wrong. The Activity list has the details.");
        EXPECT_EQ(ErrorAdvice::text(error, ErrorAdvice::LogLocation::phoneLogs),
                  "Something went wrong. Logs has the details.");
        EXPECT_FALSE(ErrorAdvice::versionRecovery(error));
    }
}

TEST(ErrorAdviceTest, RecoveryLinks) {
    EXPECT_EQ(ErrorAdvice::title(Recovery::updateMac), "Download Velto for Mac");
    EXPECT_EQ(ErrorAdvice::title(Recovery::updatePhone), "Open Velto in the App Store");
    const auto mac = ErrorAdvice::destination(Recovery::updateMac);
    // A search with rfind from position 0 can match only at the very start; a link with another
    // scheme gives npos.
    EXPECT_EQ(mac.rfind("https://", 0), 0u);
    EXPECT_TRUE(mac.ends_with("/velto/update"));
    EXPECT_EQ(ErrorAdvice::destination(Recovery::updatePhone).rfind("https://", 0), 0u);
}

} // namespace
} // namespace velto
