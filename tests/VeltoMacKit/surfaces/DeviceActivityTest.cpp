#include "VeltoMacKit/surfaces/DeviceActivity.h"

#include "tests/support/SurfaceFakes.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DeviceActivityTest, CapturingApplicationsAndTheirHelpers) {
    using Set = std::set<std::string>;
    struct Case {
        std::vector<std::string> capturing;
        Set answer;
    };
    const Case cases[] = {
        {{}, {}},
        {{"", "org.example.Recorder"}, {"org.example.Recorder"}},
        {{"com.example.App.helper.Renderer"}, {"com.example.App.helper.Renderer", "com.example.App"}},
        {{"com.example.App.helper.x.helper"}, {"com.example.App.helper.x.helper", "com.example.App"}},
        {{"com.example.App.Helper"}, {"com.example.App.Helper"}},
        {{".helper"}, {".helper"}},
    };
    for (const auto& c : cases) {
        test::FakeAudioCaptureClients clients;
        clients.capturing = c.capturing;
        EXPECT_EQ(DeviceActivity::audioInputBundleIDs(clients), c.answer)
            << ::testing::PrintToString(c.capturing);
    }
}

} // namespace
} // namespace velto
