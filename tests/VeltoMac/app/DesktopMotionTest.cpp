/*
 * Writes each row's text as kdeglobals in a fresh folder and checks what kdeRequestsReducedMotion
 * answers for that folder.
 */
#include "VeltoMac/app/DesktopMotion.h"

#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DesktopMotionTest, KdeAnimationSpeedAtInstantAsksForLessMotion) {
    struct Case {
        const char* kdeglobals; // null: no file
        bool reduced;
    };
    // Zero counts only as a number under [KDE]: 0 and 0.0 ask for less motion; 0.5, a word,
    // another group or no key does not.
    const Case cases[] = {
        {nullptr, false},
        {"[KDE]\nAnimationDurationFactor=0\n", true},
        {"[KDE]\nAnimationDurationFactor=0.0\n", true},
        {"[KDE]\nAnimationDurationFactor=0.5\n", false},
        {"[KDE]\nAnimationDurationFactor=slow\n", false},
        {"[General]\nAnimationDurationFactor=0\n", false},
        {"[KDE]\nLookAndFeelPackage=org.kde.breezedark.desktop\n", false},
    };
    for (const auto& c : cases) {
        test::ScopedTemporaryDirectory config;
        // The temporary stream closes as this statement ends, so the text is written before it is
        // read.
        if (c.kdeglobals) std::ofstream(config.path() / "kdeglobals") << c.kdeglobals;
        EXPECT_EQ(kdeRequestsReducedMotion(config.path()), c.reduced)
            << (c.kdeglobals ? c.kdeglobals : "none");
    }
}

} // namespace
} // namespace velto
