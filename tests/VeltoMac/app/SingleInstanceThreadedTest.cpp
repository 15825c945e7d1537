// The running copy answers later copies on a socket thread of its own while its own thread delivers their
// arguments; later copies may come at once, and the running copy may end while they are still asking.

#include "VeltoMac/app/SingleInstance.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace velto {
namespace {

TEST(SingleInstanceThreadedTest, LaterCopiesAtOnceAreAllAnsweredAndTheFirstEndsWhileTheyAsk) {
    test::ScopedTemporaryDirectory dir;
    auto first = std::make_unique<SingleInstance>(std::nullopt, dir.path());
    std::atomic<int> activations = 0;
    QObject::connect(first.get(), &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first->claim());

    constexpr int kCopies = 4;
    std::atomic<int> answered = 0;
    std::atomic<bool> firstGone = false;
    std::atomic<int> ended = 0;
    // The later copies, on threads with event loops as a copy's own thread has: each joined below, before
    // what they count goes. Each also says it has ended on an atomic, read once they are joined:
    // ThreadSanitizer does not see QThread::wait's hand-over, and took the test's stack, used again once the
    // test had returned, for still the copies'.
    auto askRepeatedly = [&] {
        for (int i = 0; i < 3 && !firstGone; ++i) {
            SingleInstance later(std::nullopt, dir.path());
            if (!later.claim() && later.handOver({"velto-mac", "--open-settings"})) ++answered;
        }
        ended.fetch_add(1, std::memory_order_release);
    };
    std::vector<std::unique_ptr<QThread>> copies;
    for (int i = 0; i < kCopies; ++i) {
        copies.emplace_back(QThread::create(askRepeatedly));
        copies.back()->start();
    }
    EXPECT_TRUE(test::spinUntil([&] { return answered >= kCopies && activations >= kCopies; }))
        << answered << " " << activations;
    // Ended on the thread it lives on while the later copies may still be connecting.
    firstGone = true;
    first.reset();
    for (auto& copy : copies)
        copy->wait();
    EXPECT_EQ(ended.load(std::memory_order_acquire), kCopies);
}

} // namespace
} // namespace velto
