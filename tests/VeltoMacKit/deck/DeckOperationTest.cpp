/*
 * Checks the operations a deck key can run: the fixed list of kinds with their names, groups,
 * symbols and colours, and the operation value that joins a kind with a title, app paths and a
 * text value. Which of these fields count depends on the kind, both for validity and for the title
 * shown. A typed link has its own normalisation step, which yields an http or https URL or
 * nothing. All four members are stored for any kind, including those the kind does not use.
 */
#include "VeltoMacKit/deck/DeckOperation.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;
using K = DeckOperation::Kind;
using G = DeckOperation::Group;

TEST(DeckOperationTest, TheKindsAndTheirVocabulary) {
    // These are the stored names in declaration order. Index i is used for both directions, from
    // kind to name and back, and the lookup is case-sensitive.
    const char* const order[] = {
        "launchApps", "muteMicrophone", "muteOutput",  "cameraPreview", "screenshot",    "screenRecording",
        "hideOthers", "missionControl", "showDesktop", "lockScreen",    "sleepDisplays", "playPause",
        "nextTrack",  "previousTrack",  "openLink",    "obsScene",      "runShortcut"};
    const auto& kinds = allDeckOperationKinds();
    ASSERT_EQ(kinds.size(), 17u);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(rawValue(kinds[i]), order[i]);
        EXPECT_EQ(deckOperationKindFromRaw(order[i]), kinds[i]);
    }
    EXPECT_FALSE(deckOperationKindFromRaw("LockScreen"));

    // The groups' members, in declaration order.
    const std::map<G, std::vector<K>> members{
        {G::liveAndStreaming,
         {K::muteMicrophone, K::muteOutput, K::cameraPreview, K::screenRecording, K::obsScene}},
        {G::workspaces, {K::launchApps, K::openLink, K::runShortcut}},
        {G::media, {K::playPause, K::nextTrack, K::previousTrack}},
        {G::theMac,
         {K::screenshot, K::hideOthers, K::missionControl, K::showDesktop, K::lockScreen, K::sleepDisplays}},
    };
    // Members are collected by walking the full list of kinds, so the expected lists must follow
    // that order. The four lists add up to 5 + 3 + 3 + 6 = 17, which puts every kind in exactly
    // one group.
    for (const auto& [g, expected] : members) {
        std::vector<K> found;
        for (const K k : kinds)
            if (group(k) == g) found.push_back(k);
        EXPECT_EQ(found, expected) << rawValue(g);
    }
    // The displayed title is separate from the enumerator and from the stored name.
    EXPECT_EQ(title(G::theMac), "This computer");
    EXPECT_EQ(rawValue(kAllDeckOperationGroups[0]), "liveAndStreaming");
    EXPECT_EQ(deckOperationGroupFromRaw("media"), G::media);

    // The second argument is the state of the operation: true selects the slashed symbol for the
    // two mute kinds, while a link shows the same symbol in either state.
    EXPECT_EQ(symbol(K::muteMicrophone, false), "mic.fill");
    EXPECT_EQ(symbol(K::muteMicrophone, true), "mic.slash.fill");
    EXPECT_EQ(symbol(K::muteOutput, true), "speaker.slash.fill");
    EXPECT_EQ(symbol(K::openLink, true), "link");
    EXPECT_EQ(tint(K::muteMicrophone), tint(K::muteOutput));
    EXPECT_EQ(tint(K::obsScene), (DeckColor{0.58, 0.40, 0.95}));
    EXPECT_EQ(parameter(K::runShortcut), DeckOperation::Parameter::shortcutName);
    EXPECT_EQ(summary(K::lockScreen), "Locks this computer.");
    // Each true adds one, so this counts the kinds that have an on or off state.
    int stateful = 0;
    for (const K k : kinds)
        stateful += isStateful(k);
    EXPECT_EQ(stateful, 2);
    EXPECT_TRUE(isStateful(K::muteOutput));
}

TEST(DeckOperationTest, ValidityAndDisplayTitle) {
    // Long enough to pass the two names that a title spells out; the remaining apps are shown as a
    // number.
    const std::vector<UnicodeText> five{"/Applications/Safari.app", "/Applications/Mail.app", "/a/B.app",
                                        "/c.app", "/d.app"};
    struct Case {
        DeckOperation op;
        bool valid;
        const char* displayTitle;
    };
    // launchApps needs at least one path, while the scene, link and shortcut kinds need a value;
    // muteOutput needs neither and ignores the stale ones. An own title comes first if it is not
    // empty. Otherwise app names are the last path component without ".app", so five paths give
    // "Safari + Mail +3". A scene shows its value, but a shortcut keeps its general title.
    const Case cases[] = {
        {{K::launchApps, "", {}, ""}, false, "Open apps"},
        {{K::launchApps, "", {five[0]}, ""}, true, "Safari"},
        {{K::launchApps, "", {five[0], five[1]}, ""}, true, "Safari + Mail"},
        {{K::launchApps, "", {five[0], five[1], five[2]}, ""}, true, "Safari + Mail +1"},
        {{K::launchApps, "", five, ""}, true, "Safari + Mail +3"},
        {{K::launchApps, "", {"/usr/bin/tool", "/opt/My App.app/"}, ""}, true, "tool + My App"},
        {{K::launchApps, " ", {five[0]}, ""}, true, " "}, // a blank title is shown as it is
        {{K::obsScene, "", {}, "Intro"}, true, "Intro"},
        {{K::obsScene, "", {}, ""}, false, "OBS scene"},
        {{K::openLink, "", {}, "example.com"}, true, "Open link"},
        {{K::openLink, "", {}, "   "}, false, "Open link"},
        {{K::openLink, "", {}, "\t\u00A0"}, false, "Open link"},
        {{K::openLink, "", {}, "\n"}, true, "Open link"}, // line breaks are not trimmed here
        {{K::runShortcut, "", {}, "Focus"}, true, "Run Shortcut"},
        {{K::runShortcut, "Go", {}, ""}, false, "Go"},
        {{K::muteOutput, "", {"/stale.app"}, "stale"}, true, "Mute sound"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op.isValid(), c.valid) << rawValue(c.op.kind) << " " << c.op.value;
        EXPECT_EQ(c.op.displayTitle(), c.displayTitle) << rawValue(c.op.kind);
    }
}

TEST(DeckOperationTest, LinkNormalisationKeepsOnlyTheWeb) {
    struct Case {
        const char* typed;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"example.com/a?b=c", "https://example.com/a?b=c"},
        {"  http://example.com \n", "http://example.com"},
        {"HTTP://Example.com", "HTTP://Example.com"},
        {"ftp://example.com", std::nullopt},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckOperation::linkURL(c.typed), c.url) << c.typed;
}

TEST(DeckOperationTest, JsonRequiresAllFourMembers) {
    const auto read = Json::parse(R"({"kind":"lockScreen","title":"","appPaths":[],"value":"","extra":true})")
                          .get<DeckOperation>();
    EXPECT_EQ(read, (DeckOperation{K::lockScreen, "", {}, ""}));
    EXPECT_TRUE(read.isValid());

    // Each text breaks one rule: "value" is missing, the kind has a wrong capital, an object
    // stands in for the list, and the title is null.
    for (const char* bad : {R"({"kind":"lockScreen","title":"","appPaths":[]})",
                            R"({"kind":"LockScreen","title":"","appPaths":[],"value":""})",
                            R"({"kind":"lockScreen","title":"","appPaths":{},"value":""})",
                            R"({"kind":"lockScreen","title":null,"appPaths":[],"value":""})"})
        EXPECT_THROW(Json::parse(bad).get<DeckOperation>(), DeckJsonError) << bad;

    // launchApps has no use for a value, but "x" is written all the same, and the paths keep their
    // order.
    const DeckOperation op{
        K::launchApps, "Work", {"/Applications/Mail.app", "/Applications/Safari.app"}, "x"};
    EXPECT_EQ(
        Json(op).dump(),
        R"({"kind":"launchApps","title":"Work","appPaths":["/Applications/Mail.app","/Applications/Safari.app"],"value":"x"})");
    // Fills every field for every kind, so a decoder that dropped the fields a kind does not use
    // would fail.
    for (const K k : allDeckOperationKinds()) {
        const DeckOperation each{k, "t", {"/p"}, "v"};
        EXPECT_EQ(Json(each).get<DeckOperation>(), each);
    }
}

} // namespace
} // namespace velto
