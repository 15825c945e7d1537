#include "VeltoCore/link/ListenerMachine.h"

#include <gtest/gtest.h>
#include <map>

namespace velto {
namespace {

using S = ListenerState;
using E = ListenerEvent;
using F = ListenerEffect;

struct Row {
    S from;
    E event;
    S to;
    std::vector<F> effects;
};

// Every accepted pair; all others are ignored.
const std::vector<Row>& acceptedPairs() {
    static const std::vector<Row> rows{
        {S::stopped, E::startRequested, S::listening, {F::startListening}},
        {S::listening, E::stopRequested, S::stopped, {F::stopListening}},
        {S::listening, E::listenerFailed, S::failed, {F::stopListening}},
        {S::listening, E::peerConnected, S::admitting, {}},
        {S::admitting, E::stopRequested, S::stopped, {F::dropLink, F::stopListening}},
        {S::admitting, E::listenerFailed, S::failed, {F::dropLink, F::stopListening}},
        {S::admitting, E::peerAdmitted, S::serving, {F::notifyServing}},
        {S::admitting, E::admissionEnded, S::listening, {F::dropLink}},
        {S::serving,
         E::stopRequested,
         S::stopped,
         {F::releaseAllInput, F::endSession, F::notifyIdle, F::stopListening}},
        {S::serving,
         E::listenerFailed,
         S::failed,
         {F::releaseAllInput, F::endSession, F::notifyIdle, F::stopListening}},
        {S::serving, E::peerConnected, S::admittingWhileServing, {}},
        {S::serving, E::peerAdmitted, S::serving, {F::releaseAllInput, F::endSession, F::notifyServing}},
        {S::serving, E::sessionEnded, S::listening, {F::releaseAllInput, F::endSession, F::notifyIdle}},
        {S::serving, E::peerRevoked, S::listening, {F::releaseAllInput, F::endSession, F::notifyIdle}},
        {S::serving,
         E::pairingWindowOpening,
         S::listening,
         {F::releaseAllInput, F::endSession, F::notifyIdle}},
        {S::admittingWhileServing,
         E::stopRequested,
         S::stopped,
         {F::releaseAllInput, F::endSession, F::notifyIdle, F::dropLink, F::stopListening}},
        {S::admittingWhileServing,
         E::listenerFailed,
         S::failed,
         {F::releaseAllInput, F::endSession, F::notifyIdle, F::dropLink, F::stopListening}},
        {S::admittingWhileServing,
         E::peerAdmitted,
         S::serving,
         {F::releaseAllInput, F::endSession, F::notifyServing}},
        {S::admittingWhileServing, E::admissionEnded, S::serving, {F::dropLink}},
        {S::admittingWhileServing,
         E::sessionEnded,
         S::admitting,
         {F::releaseAllInput, F::endSession, F::notifyIdle}},
        {S::admittingWhileServing,
         E::peerRevoked,
         S::admitting,
         {F::releaseAllInput, F::endSession, F::notifyIdle}},
        {S::admittingWhileServing,
         E::pairingWindowOpening,
         S::listening,
         {F::releaseAllInput, F::endSession, F::notifyIdle, F::dropLink}},
        {S::failed, E::startRequested, S::listening, {F::startListening}},
        {S::failed, E::stopRequested, S::stopped, {}},
    };
    return rows;
}

TEST(ListenerMachineTest, EveryStateAndEvent) {
    std::map<std::pair<S, E>, ListenerOutcome> expected;
    for (const auto& row : acceptedPairs())
        expected[{row.from, row.event}] = ListenerOutcome{row.to, row.effects};
    ASSERT_EQ(expected.size(), 24u);

    int ignored = 0;
    for (S state : kAllListenerStates) {
        for (E event : kAllListenerEvents) {
            const auto it = expected.find({state, event});
            const auto outcome = ListenerMachine::transition(state, event);
            ListenerMachine machine(state);
            const auto handled = machine.handle(event);
            EXPECT_EQ(handled, outcome);
            if (it == expected.end()) {
                ++ignored;
                EXPECT_EQ(outcome, std::nullopt) << int(state) << " on " << int(event);
                EXPECT_EQ(machine.state, state);
            } else {
                EXPECT_EQ(outcome, it->second) << int(state) << " on " << int(event);
                EXPECT_EQ(machine.state, it->second.state);
            }
        }
    }
    EXPECT_EQ(ignored, 30);
}

TEST(ListenerMachineTest, SessionEndsWithInputReleasedFirst) {
    for (S state : kAllListenerStates) {
        for (E event : kAllListenerEvents) {
            const auto outcome = ListenerMachine::transition(state, event);
            if (!outcome) continue;
            const auto& fx = outcome->effects;
            for (size_t i = 0; i < fx.size(); ++i)
                if (fx[i] == F::endSession) {
                    EXPECT_TRUE(i > 0 && fx[i - 1] == F::releaseAllInput);
                }
        }
    }
}

TEST(ListenerMachineTest, AdmissionBesideALiveSession) {
    ListenerMachine m;
    EXPECT_EQ(m.state, S::stopped);
    EXPECT_EQ(m.handle(E::stopRequested), std::nullopt);
    EXPECT_EQ(m.state, S::stopped);

    m.handle(E::startRequested);
    m.handle(E::peerConnected);
    m.handle(E::peerAdmitted);
    const auto second = m.handle(E::peerConnected);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->effects.empty());
    EXPECT_EQ(m.state, S::admittingWhileServing);

    EXPECT_EQ(m.handle(E::sessionEnded),
              (ListenerOutcome{S::admitting, {F::releaseAllInput, F::endSession, F::notifyIdle}}));
    EXPECT_EQ(m.handle(E::peerAdmitted), (ListenerOutcome{S::serving, {F::notifyServing}}));
}

TEST(ListenerMachineTest, OutcomesCompareInOrder) {
    const ListenerOutcome a{S::listening, {F::dropLink, F::notifyIdle}};
    const ListenerOutcome b{S::listening, {F::notifyIdle, F::dropLink}};
    EXPECT_NE(a, b);
    EXPECT_EQ(std::hash<ListenerOutcome>{}(a), std::hash<ListenerOutcome>{}(ListenerOutcome{a}));
    EXPECT_NE((ListenerOutcome{S::serving, {}}), (ListenerOutcome{S::listening, {}}));
}

} // namespace
} // namespace velto
