// The keys file stays the file earlier versions wrote and read (JSON, indented by 2, written by a general
// JSON library): what they left is read, what is written now they read the same, and byte for byte it is what
// they would have written. The library stands in for the earlier versions here.

#include "platform/linux/keyring/FileSecretStore.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kService = "com.velto.test";

class FileSecretStoreFormatTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velto-format-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
        fs::create_directories(folder());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path folder() const { return root / "keychain"; }
    fs::path file() const { return folder() / (std::string(kService) + ".json"); }
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root;
};

TEST_F(FileSecretStoreFormatTest, AFileAnEarlierVersionWroteIsReadAndKeptAsItWas) {
    // Its own members, escapes and characters beyond ASCII, and members of someone else's, all kept.
    const ordered_json earlier = {
        {"items",
         {{{"account", "00000000000000070000000000000007"},
           {"label", "Émile’s \"phone\" 📱\t\\ \x01"},
           {"secret", "AAEC/w=="},
           {"created", 1734400000},
           {"note", {{"kept", true}, {"ratio", 0.5}, {"none", nullptr}, {"list", {1, -2, "three"}}}}},
          {{"account", "other"}, {"secret", "AQ=="}, {"created", 1}}}},
        {"version", 1}};
    write(earlier.dump(2) + "\n");

    FileSecretStore store(folder());
    const auto item = store.find(kService, "00000000000000070000000000000007");
    ASSERT_TRUE(item.isFound());
    EXPECT_EQ(item->label, "Émile’s \"phone\" 📱\t\\ \x01");
    EXPECT_EQ(item->secret, (SecretBytes{0, 1, 2, 255}));
    EXPECT_EQ(item->created, 1734400000);
    EXPECT_EQ(store.list(kService)->size(), 2u);

    // A write elsewhere in the file leaves every other byte as the earlier version had it.
    ASSERT_EQ(store.store(kService, "other", "Other", SecretBytes{1}.bytes()), 0);
    auto expected = earlier;
    expected["items"][1] = ordered_json{{"account", "other"},
                                        {"label", "Other"},
                                        {"secret", "AQ=="},
                                        {"created", ordered_json::parse(read())["items"][1]["created"]}};
    EXPECT_EQ(read(), expected.dump(2) + "\n");
}

TEST_F(FileSecretStoreFormatTest, WhatIsWrittenIsWhatEarlierVersionsWroteAndRead) {
    FileSecretStore store(folder());
    const std::string label = "Pixel \"7\" \\ é 📱 \n\x7f";
    SecretBytes key(32, 0);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * 37);
    ASSERT_EQ(store.store(kService, "a", label, key.bytes()), 0);
    ASSERT_EQ(store.store(kService, "b", "", SecretBytes().bytes()), 0);

    const std::string text = read();
    const auto document = ordered_json::parse(text);
    EXPECT_EQ(text, document.dump(2) + "\n") << "not as the library writes it";
    const auto& a = document["items"][0];
    EXPECT_EQ(a["account"], "a");
    EXPECT_EQ(a["label"], label);
    EXPECT_EQ(a["secret"], "ACVKb5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVns=");
    EXPECT_TRUE(a["created"].is_number_integer());
    EXPECT_EQ(document["items"][1]["secret"], "");

    // The last item of an account goes, and with it nothing else.
    ASSERT_EQ(store.remove(kService, "a"), 0);
    ASSERT_EQ(store.remove(kService, "b"), 0);
    EXPECT_EQ(read(), "{\n  \"items\": []\n}\n");
}

// Whether a file is JSON is answered as the earlier reader answered it: a file it took is read, one it
// refused is kept and never overwritten.
TEST_F(FileSecretStoreFormatTest, AFileIsTakenOrRefusedAsTheEarlierReaderDid) {
    const std::string item = R"({"account": "a", "secret": "AQ=="})";
    const std::string cases[] = {
        R"({"items": [)" + item + "]}",
        "\xEF\xBB\xBF"
        R"({"items": []})",
        " \t\r\n{\"items\":[]} \n",
        R"({"items": [], "items": [)" + item + "]}",
        R"({"items": [{"account": "\u0061", "secret": "AQ\u003d\u003d", "label": "\ud83d\udcf1\/"}]})",
        R"({"items": [{"account": "a", "created": -0.5e+3}, {"created": 18446744073709551615}]})",
        R"({"items": [true, false, null, 0, -0, 1E2, "x", [], {}]})",
        R"({"items": []} x)",
        R"({"items": [],})",
        R"({"items": [1,]})",
        R"({"items": [01]})",
        R"({"items": [1.]})",
        R"({"items": [.5]})",
        R"({"items": [+1]})",
        R"({"items": ["\ud83d"]})",
        R"({"items": ["\udcf1"]})",
        R"({"items": ["\x"]})",
        R"({"items": ["\u12"]})",
        "{\"items\": [\"\x01\"]}",
        "{\"items\": [\"\xC0\xAF\"]}",
        "{\"items\": [\"\xED\xA0\x80\"]}",
        "{\"items\": [\"\xF4\x90\x80\x80\"]}",
        "{\"items\": [\"\xE2\x82\"]}",
        R"({"items": ["unterminated])",
        R"({"items": [tru]})",
        R"({'items': []})",
        "",
        "[]",
        R"({"items": {}})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write(text);
        FileSecretStore store(folder());
        const auto parsed = ordered_json::parse(text, nullptr, false);
        const bool earlierTookIt = !parsed.is_discarded() && parsed.is_object() && parsed.contains("items") &&
                                   parsed["items"].is_array();
        EXPECT_EQ(store.readProblem(kService) == std::nullopt, earlierTookIt);
        EXPECT_EQ(store.list(kService).isFound(), earlierTookIt);
        if (earlierTookIt) {
            EXPECT_EQ(store.list(kService)->size(), parsed["items"].size());
            for (const auto& entry : parsed["items"])
                if (entry.is_object() && entry.contains("account") && entry.contains("secret"))
                    EXPECT_EQ(store.find(kService, entry["account"].get<std::string>())->secret,
                              (SecretBytes{1}));
        } else {
            EXPECT_NE(store.store(kService, "a", "x", SecretBytes{1}.bytes()), 0);
            EXPECT_EQ(read(), text);
        }
    }
}

// Nesting deeper than any keys file is refused without exhausting the stack.
TEST_F(FileSecretStoreFormatTest, DeepNestingIsRefusedNotFollowed) {
    write(R"({"items": [)" + std::string(100000, '[') + std::string(100000, ']') + "]}");
    FileSecretStore store(folder());
    EXPECT_TRUE(store.list(kService).isUnknown());
    EXPECT_NE(store.readProblem(kService), std::nullopt);
}

} // namespace
} // namespace velto
