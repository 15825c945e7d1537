/*
 * Checks how desktop shortcuts on GNOME and KDE become Mac key codes with modifier flags. Two
 * parsers handle the two text forms, one for GNOME accelerators and one for KDE key sequences. The
 * provider starts from the defaults of its desktop and lets a reader override them: a missing
 * answer keeps the default, an empty list switches the shortcut off, and otherwise a usable entry
 * is chosen. The readers are a lambda over a map, a parser for KDE's shortcut file, and one that
 * goes through Gio.
 */
#include "platform/linux/DesktopHotKeyProvider.h"

#include "input/SystemShortcut.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace velto {
namespace {

using Desktop = DesktopHotKeyProvider::Desktop;
using Id = SystemShortcut::Identifier;

// Each modifier is a bit of its own, so combinations are formed with or: kControl | kOption is
// 0xC0000.
constexpr uint32_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

// Super turns into kControl and Control into kCommand, while Alt becomes kOption and Shift stays
// Shift.
TEST(DesktopHotKeyProviderTest, AcceleratorsBecomeMacKeysWithFlippedModifiers) {
    struct Case {
        const char* accelerator;
        std::optional<SymbolicHotKeyValue> value;
    };
    // "<Super><Alt>Left" gives kControl from Super, kOption from Alt and 0x7B from Left. Primary
    // and Ctrl count as Control, and modifier names match in either case. A text without a key,
    // with an unclosed bracket or with an unknown modifier gives no value at all, not a partial
    // one.
    const Case cases[] = {
        {"<Super>Page_Up", SymbolicHotKeyValue{0x74, kControl}},
        {"<Super><Alt>Left", SymbolicHotKeyValue{0x7B, kControl | kOption}},
        {"<Control><Alt>Right", SymbolicHotKeyValue{0x7C, kCommand | kOption}},
        {"<Primary><Shift>S", SymbolicHotKeyValue{0x01, kCommand | kShift}},
        {"<super>d", SymbolicHotKeyValue{0x02, kControl}},
        {"<Ctrl>F7", SymbolicHotKeyValue{0x62, kCommand}},
        {"Escape", SymbolicHotKeyValue{0x35, 0}},
        {"", std::nullopt},
        {"disabled", std::nullopt},
        {"<Super>", std::nullopt},
        {"<Hyper>a", std::nullopt},                                // no postable modifier
        {"<Super>Above_Tab", SymbolicHotKeyValue{0x32, kControl}}, // mutter's key above Tab
        {"<Super>Menu", std::nullopt},                             // no Mac key
        {"<Super", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopHotKeyProvider::parseAccelerator(c.accelerator), c.value) << c.accelerator;
}

// The name is a list separated by colons, and one whole element must be KDE: "foo:KDE" matches and
// "KDEX" does not. Everything else here, the empty name included, falls back to GNOME.
TEST(DesktopHotKeyProviderTest, DesktopIsKdeOnlyWhenNamed) {
    EXPECT_EQ(DesktopHotKeyProvider::desktopNamed("KDE"), Desktop::kde);
    EXPECT_EQ(DesktopHotKeyProvider::desktopNamed("foo:KDE"), Desktop::kde);
    EXPECT_EQ(DesktopHotKeyProvider::desktopNamed("ubuntu:GNOME"), Desktop::gnome);
    EXPECT_EQ(DesktopHotKeyProvider::desktopNamed("KDEX"), Desktop::gnome);
    EXPECT_EQ(DesktopHotKeyProvider::desktopNamed(""), Desktop::gnome);
}

TEST(DesktopHotKeyProviderTest, DefaultsOfEachDesktop) {
    struct Case {
        Desktop desktop;
        Id id;
        std::optional<SystemShortcut::HotKey> hotKey;
    };
    const auto key = [](uint16_t code, uint64_t flags) {
        return std::optional<SystemShortcut::HotKey>{{code, EventFlags::fromRaw(flags)}};
    };
    const Case cases[] = {
        {Desktop::gnome, Id::missionControl, key(0x01, kControl)}, // Super+S
        {Desktop::gnome, Id::applicationWindows, std::nullopt},
        {Desktop::gnome, Id::showDesktop, std::nullopt}, // unbound by default
        {Desktop::gnome, Id::moveLeftSpace, key(0x74, kControl)},
        {Desktop::gnome, Id::moveRightSpace, key(0x79, kControl)},
        {Desktop::kde, Id::missionControl, key(0x0D, kControl)},
        {Desktop::kde, Id::applicationWindows, key(0x62, kCommand)},
        {Desktop::kde, Id::showDesktop, key(0x02, kControl)},
        {Desktop::kde, Id::moveLeftSpace, key(0x7B, kControl | kCommand)},
        {Desktop::kde, Id::moveRightSpace, key(0x7C, kControl | kCommand)},
        // The next window of the app in front: Alt+` on both, though GNOME lists Super+` first.
        {Desktop::gnome, Id::nextWindowOfApp, key(0x32, kOption)},
        {Desktop::kde, Id::nextWindowOfApp, key(0x32, kOption)},
    };
    for (const auto& c : cases) {
        // A null reader leaves nothing to override, so the results are the defaults alone.
        const SystemShortcut shortcut{std::make_shared<DesktopHotKeyProvider>(c.desktop, nullptr)};
        EXPECT_EQ(shortcut.hotKey(c.id), c.hotKey) << int(c.desktop) << " " << uint32_t(c.id);
    }
}

TEST(DesktopHotKeyProviderTest, GnomeSettingsOverrideTheDefaults) {
    // For switch-to-workspace-left, "<Hyper>x" yields no value, so "<Control><Alt>Up" is used:
    // 0x7E with kCommand | kOption.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> settings{
        {{"org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"}, {"<Hyper>x", "<Control><Alt>Up"}},
        {{"org.gnome.desktop.wm.keybindings", "switch-to-workspace-right"}, {}},
        {{"org.gnome.desktop.wm.keybindings", "show-desktop"}, {"<Super>d"}},
        {{"org.gnome.desktop.wm.keybindings", "switch-group"}, {"<Super>Above_Tab"}},
    };
    // An empty optional means that the setting is unknown, while a present but empty list means
    // that the user cleared it. The lambda refers to settings, which therefore has to outlive the
    // provider.
    DesktopHotKeyProvider provider(Desktop::gnome, [&](const std::string& schema, const std::string& key) {
        const auto it = settings.find({schema, key});
        return it == settings.end() ? std::nullopt : std::optional(it->second);
    });
    // The first postable accelerator wins; an empty list switches the shortcut off; an uninstalled
    // schema leaves the default.
    EXPECT_EQ(provider.value(79), (SymbolicHotKeyValue{0x7E, kCommand | kOption}));
    EXPECT_FALSE(provider.isEnabled(81));
    // GNOME leaves this shortcut unbound by default, so a setting can switch on what the default
    // does not have.
    EXPECT_EQ(provider.value(36), (SymbolicHotKeyValue{0x02, kControl}));
    // The map has no entry for this one, so the default Super+S remains.
    EXPECT_EQ(provider.value(32), (SymbolicHotKeyValue{0x01, kControl}));
    EXPECT_FALSE(provider.isEnabled(34));
    // Super where the user left nothing else.
    EXPECT_EQ(provider.value(27), (SymbolicHotKeyValue{0x32, kControl}));
}

// The same flip as for GNOME with KDE's names: Meta becomes kControl, Ctrl becomes kCommand and
// Alt becomes kOption.
TEST(DesktopHotKeyProviderTest, KdeKeySequencesBecomeMacKeys) {
    struct Case {
        const char* sequence;
        std::optional<SymbolicHotKeyValue> value;
    };
    // Num is not a modifier but selects the keypad, so "Ctrl+Num+5" gives the keypad's 0x57.
    // Backtab is the Tab key, 0x30, with Shift kept as a flag. A sequence that ends in a plus sign
    // without a key gives no value.
    const Case cases[] = {
        {"Alt+`", SymbolicHotKeyValue{0x32, kOption}},
        {"Meta+Ctrl+Left", SymbolicHotKeyValue{0x7B, kControl | kCommand}},
        {"Ctrl+F7", SymbolicHotKeyValue{0x62, kCommand}},
        {"Meta+W", SymbolicHotKeyValue{0x0D, kControl}},
        {"Alt+Shift+Backtab", SymbolicHotKeyValue{0x30, kOption | kShift}},
        {"Meta+PgUp", SymbolicHotKeyValue{0x74, kControl}},
        {"Ctrl+Esc", SymbolicHotKeyValue{0x35, kCommand}},
        {"Ctrl+Num+5", SymbolicHotKeyValue{0x57, kCommand}},
        {"Ctrl+=", SymbolicHotKeyValue{0x18, kCommand}},
        {"Hyper+A", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl+Launch (0)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopHotKeyProvider::parseKeySequence(c.sequence), c.value) << c.sequence;
}

TEST(DesktopHotKeyProviderTest, KdeGlobalShortcutsOverrideTheDefaults) {
    test::ScopedTemporaryDirectory home;
    const std::string file = (home.path() / "kglobalshortcutsrc").string();
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before a reader opens it. Each value has three fields separated by commas, of which the
    // first is the active shortcut, with tabs between alternatives. The entry under
    // ActivityManager has the same key as one under kwin and must not be mixed up with it.
    std::ofstream(file)
        << "[ActivityManager]\n"
           "Walk Through Windows of Current Application=Meta+Q,none,Other component\n"
           "[kwin]\n"
           "Overview=Meta+Tab\tMeta+W,Meta+W,Toggle Overview\n"
           "Show Desktop=none,Meta+D,Peek at Desktop\r\n"
           "Walk Through Windows of Current Application=Meta+`\tAlt+`,Alt+`,Walk Through Windows\n"
           "Switch One Desktop to the Left=,Meta+Ctrl+Left,Switch One Desktop to the Left\n";
    const KdeGlobalShortcutsReader reader(file);
    EXPECT_EQ(reader("kwin", "Overview"), (std::vector<std::string>{"Meta+Tab", "Meta+W"}));
    // The active field says none, so the list is empty even though the second field names Meta+D.
    EXPECT_EQ(reader("kwin", "Show Desktop"), std::vector<std::string>{});
    // A missing entry or a missing file gives an empty optional instead of an empty list, which is
    // what lets the provider keep its default.
    EXPECT_FALSE(reader("kwin", "ExposeClass"));
    EXPECT_FALSE(KdeGlobalShortcutsReader((home.path() / "absent").string())("kwin", "Overview"));

    DesktopHotKeyProvider provider(Desktop::kde, nullptr, reader);
    // Of the two alternatives the first one wins: Meta+Tab becomes 0x30 with kControl.
    EXPECT_EQ(provider.value(32), (SymbolicHotKeyValue{0x30, kControl}));
    EXPECT_FALSE(provider.isEnabled(36)) << "cleared by the user";
    // The exception to taking the first: Meta+` is listed before Alt+`, but the alternative
    // without Super is preferred here.
    EXPECT_EQ(provider.value(27), (SymbolicHotKeyValue{0x32, kOption})) << "the one without Super";
    EXPECT_FALSE(provider.isEnabled(79)) << "an empty shortcut is none";
    EXPECT_EQ(provider.value(33), (SymbolicHotKeyValue{0x62, kCommand})) << "no entry: the default";
}

TEST(GSettingsReaderTest, ReadsInstalledSchemasThroughGio) {
    const std::string dir = "/usr/share/glib-2.0/schemas";
    if (!std::filesystem::exists(dir + "/gschemas.compiled"))
        GTEST_SKIP() << "no compiled schemas in " << dir;
    const auto reader = GSettingsReader::inMemory(dir);
    const auto defaults = reader("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left");
    // The schema directory can exist without this schema, for example on a machine without GNOME's
    // settings, so this is a second reason to skip.
    if (!defaults) GTEST_SKIP() << "the window-manager key bindings schema is not installed";
    EXPECT_FALSE(defaults->empty());

    // The written value must be visible through the same reader, and then through a provider built
    // on it: "<Super>h" becomes 0x04 with kControl.
    ASSERT_TRUE(reader.write("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left", {"<Super>h"}));
    EXPECT_EQ(reader("org.gnome.desktop.wm.keybindings", "switch-to-workspace-left"),
              (std::vector<std::string>{"<Super>h"}));
    DesktopHotKeyProvider provider(Desktop::gnome, reader);
    EXPECT_EQ(provider.value(79), (SymbolicHotKeyValue{0x04, kControl}));

    // Gio itself ends the process when asked for a schema or key that does not exist, so the
    // reader has to answer with an empty optional before it gets that far. A key of another type
    // is answered in the same way.
    EXPECT_FALSE(reader("org.velto.absent", "key"));
    EXPECT_FALSE(reader("org.gnome.desktop.wm.keybindings", "no-such-key"));
    EXPECT_FALSE(reader("org.gnome.desktop.wm.preferences", "num-workspaces")) << "not a string list";
}

} // namespace
} // namespace velto
