#include <gmock/gmock.h>
#include <gtest/gtest.h>

// A program whose tests all skipped (none ran to a pass or a failure) exits with 77, which CTest reports as
// skipped; a test that passed or failed decides as usual.
int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    if (result == 0 && tests.skipped_test_count() > 0 && tests.successful_test_count() == 0) return 77;
    return result;
}
