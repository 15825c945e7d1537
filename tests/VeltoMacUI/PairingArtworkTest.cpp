/*
 * Checks that PairingArtwork sends its particles to the dark modules of a code's QR symbol.
 * moduleOf() maps a target back to its module, and targetedModules() gathers these in a set, so
 * two particles on one module show as a smaller count. A symbol with more than 700 dark modules
 * gets 700 distinct targets, a smaller one a particle for each. Homes, sizes and colours are
 * recomputed from spherePoint() and jitter().
 */
#include "VeltoMacUI/PairingArtwork.h"

#include "VeltoMacUI/PairingQRImage.h"
#include "VeltoMacUI/QRModuleGrid.h"
#include "tests/VeltoMacUI/PairingCodes.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace velto {
namespace {

using PairingChoreography::jitter;
using testing::kPairingCode;
using testing::kShortCode;

// The module whose centre a particle targets, checked to lie exactly on that centre.
QRModuleGrid::Module moduleOf(const MagicParticle& p, const QRModuleGrid& grid) {
    // Points per module: the image is 196 wide and starts at 12. With an imageSide of 49 this is
    // 4, so image column 2 has its centre at 12 + 4 * 2.5 = 22; floor((22 - 12) / 4) gives 2 back,
    // and subtracting quiet leaves the module's x.
    const double s = 196.0 / grid.imageSide;
    const int x = int(std::floor((p.target.x - 12) / s)) - grid.quiet;
    const int y = int(std::floor((p.target.y - 12) / s)) - grid.quiet;
    EXPECT_DOUBLE_EQ(p.target.x, 12 + s * (grid.quiet + x + 0.5)) << p.index;
    EXPECT_DOUBLE_EQ(p.target.y, 12 + s * (grid.quiet + y + 0.5)) << p.index;
    return {x, y};
}

std::set<std::pair<int, int>> targetedModules(const PairingArtwork& art, const QRModuleGrid& grid) {
    std::set<std::pair<int, int>> modules;
    for (const auto& p : art.particles) {
        const auto m = moduleOf(p, grid);
        EXPECT_TRUE(grid.isDark(m.x, m.y)) << p.index;
        modules.insert({m.x, m.y});
    }
    return modules;
}

TEST(PairingArtworkTest, ParticlesFollowTheirSeededFormulas) {
    const auto art = PairingArtwork::make(kPairingCode);
    ASSERT_TRUE(art);
    ASSERT_EQ(art->particles.size(), 700u);
    EXPECT_EQ(art->qrImage, *PairingQRImage::make(kPairingCode, 196));
    EXPECT_DOUBLE_EQ(art->moduleDotRadius, 0.42 * 196 / 49);

    const double palette[3][3] = {{0.35, 0.82, 1.0}, {0.45, 0.58, 1.0}, {1.0, 1.0, 1.0}};
    std::set<int> rows;
    for (int i = 0; i < 700; ++i) {
        const auto& p = art->particles[std::size_t(i)];
        EXPECT_EQ(p.index, i);
        EXPECT_EQ(p.home, PairingChoreography::spherePoint(i, 700));
        EXPECT_EQ(p.sizeJitter, jitter(i, 10));
        // A jitter of 0.5 gives row 1. The value has to stay below 1, or the row would lie outside
        // the palette.
        const int row = int(std::floor(3 * jitter(i, 9)));
        rows.insert(row);
        EXPECT_EQ(p.red, palette[row][0]) << i;
        EXPECT_EQ(p.green, palette[row][1]) << i;
        EXPECT_EQ(p.blue, palette[row][2]) << i;
    }
    EXPECT_EQ(rows, (std::set<int>{0, 1, 2}));
    // Made again, every value comes out the same.
    EXPECT_EQ(*PairingArtwork::make(kPairingCode), *art);
}

TEST(PairingArtworkTest, MoreThan700DarkModulesAreSampledEvenlyFromTheShuffle) {
    const auto art = PairingArtwork::make(kPairingCode);
    const auto grid = QRModuleGrid::build(kPairingCode);
    ASSERT_TRUE(art && grid);
    const std::size_t count = grid->darkModules.size();
    // With 700 or fewer, the sampling would not be exercised.
    ASSERT_GT(count, 700u);
    // 700 distinct dark modules: spread over the shuffle, never one twice.
    EXPECT_EQ(targetedModules(*art, *grid).size(), 700u);

    // Particle 0 takes the head of the shuffle: the module whose offset has the smallest key.
    std::size_t head = 0;
    // The strict comparison keeps the lower offset on a tie.
    for (std::size_t offset = 1; offset < count; ++offset)
        if (jitter(int64_t(offset), 7) < jitter(int64_t(head), 7)) head = offset;
    EXPECT_EQ(moduleOf(art->particles[0], *grid), grid->darkModules[head]);
}

TEST(PairingArtworkTest, UpTo700DarkModulesEachGetExactlyOneParticle) {
    const auto art = PairingArtwork::make(kShortCode);
    const auto grid = QRModuleGrid::build(kShortCode);
    ASSERT_TRUE(art && grid);
    // 21 by 21 is 441 modules, so the limit of 700 cannot be reached.
    EXPECT_EQ(grid->side, 21);
    ASSERT_EQ(art->particles.size(), grid->darkModules.size());
    std::set<std::pair<int, int>> dark;
    for (const auto& m : grid->darkModules)
        dark.insert({m.x, m.y});
    // Equal sets, with the equal counts above, mean that no dark module is missed or used twice.
    EXPECT_EQ(targetedModules(*art, *grid), dark);
    // Homes are spread over the actual number of particles, not over 700.
    for (const auto& p : art->particles)
        EXPECT_EQ(p.home, PairingChoreography::spherePoint(p.index, int64_t(dark.size())));

    // The symbol's top-left module is always dark; its particle targets its centre on both axes.
    const double corner = 12 + (196.0 / grid->imageSide) * (grid->quiet + 0.5);
    int atCorner = 0;
    for (const auto& p : art->particles)
        atCorner += p.target == Vec2{corner, corner};
    EXPECT_EQ(atCorner, 1);
}

TEST(PairingArtworkTest, CodeWithoutASymbolGivesNoArtwork) {
    EXPECT_FALSE(PairingArtwork::make(""));
    EXPECT_FALSE(PairingArtwork::make(testing::kTooLongCode));
}

} // namespace
} // namespace velto
