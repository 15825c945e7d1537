#include "VeltoMacUI/QRModuleGrid.h"

#include "VeltoMacUI/PairingQRImage.h"
#include "tests/VeltoMacUI/PairingCodes.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using testing::kPairingCode;

TEST(QRModuleGridTest, PairingCodeSymbolIsByteModeAtLevelH) {
    const auto grid = QRModuleGrid::build(kPairingCode);
    ASSERT_TRUE(grid);
    // 64 bytes need version 7 (45 modules) at level H in byte mode; alphanumeric mode (every character of
    // the code qualifies) would fit version 5, and level Q version 6.
    EXPECT_EQ(grid->side, 45);
    EXPECT_EQ(grid->quiet, PairingQRImage::quietZone);
    EXPECT_EQ(grid->imageSide, 45 + 2 * PairingQRImage::quietZone);

    // The finder pattern in the top-left corner: a dark ring of 7, its light separator beyond.
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(grid->isDark(i, 0)) << i;
        EXPECT_TRUE(grid->isDark(0, i)) << i;
    }
    EXPECT_FALSE(grid->isDark(7, 0));
    EXPECT_FALSE(grid->isDark(1, 1));

    // The module list and the flags agree, row-major.
    std::size_t flagged = 0;
    for (bool d : grid->dark)
        flagged += d;
    ASSERT_EQ(grid->darkModules.size(), flagged);
    for (std::size_t i = 1; i < grid->darkModules.size(); ++i) {
        const auto& a = grid->darkModules[i - 1];
        const auto& b = grid->darkModules[i];
        EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << i;
    }
    for (const auto& m : grid->darkModules)
        EXPECT_TRUE(grid->isDark(m.x, m.y));
}

TEST(QRModuleGridTest, IsDarkOutsideTheSymbolIsFalse) {
    const auto grid = QRModuleGrid::build(kPairingCode);
    ASSERT_TRUE(grid);
    const int s = grid->side;
    const std::pair<int, int> outside[] = {{-1, 0}, {0, -1}, {s, 0}, {0, s}, {s, s}, {-1, -1}};
    for (const auto& [x, y] : outside)
        EXPECT_FALSE(grid->isDark(x, y)) << x << "," << y;
    // Just inside: the finder patterns' corners.
    EXPECT_TRUE(grid->isDark(s - 1, 0));
    EXPECT_TRUE(grid->isDark(0, s - 1));
}

TEST(QRModuleGridTest, CentresAreInDrawnPoints) {
    const auto grid = QRModuleGrid::build(kPairingCode);
    ASSERT_TRUE(grid);
    const double s = 196.0 / grid->imageSide;
    EXPECT_EQ(grid->center(0, 0, 196), (Vec2{s * (grid->quiet + 0.5), s * (grid->quiet + 0.5)}));
    EXPECT_EQ(grid->center(44, 3, 196), (Vec2{s * (grid->quiet + 44.5), s * (grid->quiet + 3.5)}));
}

TEST(QRModuleGridTest, ReadsOnlyASquareDarkAreaWithEqualQuietZones) {
    // Each picture: rows of '#' (black), '+' (grey 127, dark), '-' (grey 128, light) and '.' (white).
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        bool readable;
        int side, quiet;
    };
    const Case cases[] = {
        {"square with quiet 1", {".....", ".#.#.", "..#..", ".##..", "....."}, true, 3, 1},
        {"no quiet zone", {"##", "#."}, true, 2, 0},
        {"grey levels either side of 128", {"...", ".+-", "..+"}, true, 2, 1},
        {"all white", {"...", "...", "..."}, false, 0, 0},
        {"wider than high", {"....", ".##.", "....", "...."}, false, 0, 0},
        {"left quiet differs from top", {"....", "....", ".##.", ".##."}, false, 0, 0},
    };
    for (const auto& c : cases) {
        const int w = int(c.rows.size());
        GreyImage image = GreyImage::filled(w, w, 255);
        for (int y = 0; y < w; ++y)
            for (int x = 0; x < w; ++x) {
                const char p = c.rows[std::size_t(y)][std::size_t(x)];
                image.at(x, y) = p == '#' ? 0 : p == '+' ? 127 : p == '-' ? 128 : 255;
            }
        const auto grid = QRModuleGrid::read(image);
        ASSERT_EQ(bool(grid), c.readable) << c.name;
        if (!grid) continue;
        EXPECT_EQ(grid->side, c.side) << c.name;
        EXPECT_EQ(grid->quiet, c.quiet) << c.name;
        EXPECT_EQ(grid->imageSide, w) << c.name;
        for (int y = 0; y < c.side; ++y)
            for (int x = 0; x < c.side; ++x)
                EXPECT_EQ(grid->isDark(x, y), image.at(c.quiet + x, c.quiet + y) < 128) << c.name;
    }
    EXPECT_FALSE(QRModuleGrid::read(GreyImage::filled(3, 4, 0)));
    EXPECT_FALSE(QRModuleGrid::read(GreyImage{}));
}

TEST(PairingQRImageTest, ScaledImageKeepsEveryModuleSharp) {
    const auto modules = PairingQRImage::generate(kPairingCode);
    const auto image = PairingQRImage::make(kPairingCode, 196);
    ASSERT_TRUE(modules && image);
    ASSERT_EQ(image->width, 196);
    ASSERT_EQ(image->height, 196);
    const double scale = 196.0 / modules->width;
    for (int y = 0; y < 196; ++y)
        for (int x = 0; x < 196; ++x)
            ASSERT_EQ(image->at(x, y), modules->at(int((x + 0.5) / scale), int((y + 0.5) / scale)))
                << x << "," << y;

    // A side below the symbol's own never shrinks it; a factor that is not whole still fills the side.
    EXPECT_EQ(PairingQRImage::make(kPairingCode, 10)->width, modules->width);
    EXPECT_EQ(PairingQRImage::make(kPairingCode, 100)->width, 100);
}

TEST(PairingQRImageTest, CodesWithoutASymbolGiveNoImage) {
    for (const std::string_view code : {std::string_view{}, std::string_view{testing::kTooLongCode}}) {
        EXPECT_FALSE(PairingQRImage::generate(code)) << code.size();
        EXPECT_FALSE(PairingQRImage::make(code, 196)) << code.size();
        EXPECT_FALSE(QRModuleGrid::build(code)) << code.size();
    }
}

} // namespace
} // namespace velto
