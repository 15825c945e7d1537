#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_THREAD__)
#include <QThreadPool>
#endif

// A program whose tests all skipped (none ran to a pass or a failure) exits with 77, which CTest reports as
// skipped; a test that passed or failed decides as usual.
int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
#if defined(__SANITIZE_THREAD__)
    // Qt splits large fills and image conversions across its global pool (deck icons drawn on the hub's
    // thread do), and the pool's threads pass Qt's own task lists to one another under a futex-based lock
    // that ThreadSanitizer cannot see, in frames that have no symbols a suppression could name. With one pool
    // thread that never expires there is no other pool thread to race with; what our threads hand to the pool
    // stays checked. A task on the pool never waits for the pool (there Qt draws inline), so one thread
    // cannot deadlock.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
#endif
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    if (result == 0 && tests.skipped_test_count() > 0 && tests.successful_test_count() == 0) return 77;
    return result;
}
