#include "kit/support/error.hpp"
#include "kit/support/preferences.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

using welmora::Preferences;
using welmora::testing::TempDir;

TEST(Preferences, TypesAreKeptApartAndSurviveARereadFromDisk) {
    TempDir dir;
    Preferences prefs(dir / "config/welmora/preferences.json");  // folders are created on write
    EXPECT_FALSE(prefs.contains("a"));
    prefs.setString("s", "caf\u00e9");
    prefs.setInteger("i", -42);
    prefs.setNumber("n", 2.5);
    prefs.setBoolean("b", false);
    auto when = Preferences::Date(std::chrono::milliseconds(1'765'600'000'123));
    prefs.setDate("d", when);

    Preferences again(prefs.path());  // a second reader of the same file
    EXPECT_EQ(again.string("s"), "caf\u00e9");
    EXPECT_EQ(again.integer("i"), -42);
    EXPECT_EQ(again.number("i"), -42.0);
    EXPECT_EQ(again.number("n"), 2.5);
    EXPECT_EQ(again.boolean("b"), false);
    EXPECT_EQ(again.date("d"), when);

    // Each value reads only as its own type.
    for (const char* key : {"i", "n", "b", "d"}) EXPECT_FALSE(again.string(key).has_value()) << key;
    for (const char* key : {"s", "n", "b", "d"}) EXPECT_FALSE(again.integer(key).has_value()) << key;
    for (const char* key : {"s", "i", "n", "d"}) EXPECT_FALSE(again.boolean(key).has_value()) << key;
    for (const char* key : {"s", "i", "n", "b"}) EXPECT_FALSE(again.date(key).has_value()) << key;

    prefs.setString("i", "now a string");
    EXPECT_EQ(again.string("i"), "now a string");
    EXPECT_FALSE(again.integer("i").has_value());
    prefs.remove("s");
    EXPECT_FALSE(again.contains("s"));
    EXPECT_TRUE(again.contains("b"));
}

TEST(Preferences, ChangesMadeByOthersAreSeenOnTheNextRead) {
    TempDir dir;
    auto file = dir.write("preferences.json", R"({"welmora.llm.provider": "gemini"})");
    Preferences prefs(file);
    EXPECT_EQ(prefs.string("welmora.llm.provider"), "gemini");
    dir.write("preferences.json", R"({"welmora.llm.provider": "openai", "other": 1})");
    EXPECT_EQ(prefs.string("welmora.llm.provider"), "openai");
    prefs.setBoolean("flag", true);
    auto doc = nlohmann::json::parse(dir.read("preferences.json"));
    EXPECT_EQ(doc["other"], 1);  // keys written elsewhere are kept
    EXPECT_EQ(doc["flag"], true);
}

TEST(Preferences, ADamagedFileReadsAsEmptyAndIsNotOverwritten) {
    TempDir dir;
    for (const char* content : {"{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(content);
        auto file = dir.write("preferences.json", content);
        Preferences prefs(file);
        EXPECT_FALSE(prefs.contains("a"));
        EXPECT_THROW(prefs.setString("a", "b"), welmora::IOError);
        EXPECT_EQ(dir.read("preferences.json"), content);
    }
}

TEST(Preferences, AFileThatCannotBeReadForNowNeverReadsAsDefaults) {
    // Out of descriptors, the file cannot be read and says nothing of its values. A reader that
    // has read it answers what it held (so a list or a setting built from the answer and stored
    // later does not replace the user's with defaults); one that never read it, and every write,
    // fail with an error that says so, and the file stays as it was.
    TempDir dir;
    const std::string content = R"({"sidebar.v1": "{\"pinned\":[\"a.md\"]}", "port": 27124})";
    auto file = dir.write("preferences.json", content);
    Preferences reader(file);
    Preferences copy = reader;  // copies share what was read
    ASSERT_EQ(reader.integer("port"), 27124);
    Preferences fresh(file);
    const auto temporary = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const welmora::IOError& error) {
            return error.isTemporary();
        }
        return false;
    };
    std::optional<std::string> sidebar;
    std::optional<std::int64_t> port;
    bool has = false, freshRead = false, written = false;
    welmora::testing::withoutDescriptors([&] {
        sidebar = copy.string("sidebar.v1");
        port = reader.integer("port");
        has = reader.contains("port");
        freshRead = temporary([&] { (void)fresh.string("sidebar.v1"); });
        written = temporary([&] { reader.setBoolean("flag", true); });
    });
    EXPECT_EQ(sidebar, R"({"pinned":["a.md"]})");
    EXPECT_EQ(port, 27124);
    EXPECT_TRUE(has);
    EXPECT_TRUE(freshRead);
    EXPECT_TRUE(written);
    EXPECT_EQ(dir.read("preferences.json"), content);
    // With descriptors back, every read and write goes to the file again.
    dir.write("preferences.json", R"({"port": 8080})");
    EXPECT_EQ(reader.integer("port"), 8080);
    EXPECT_FALSE(copy.contains("sidebar.v1"));
    EXPECT_EQ(fresh.integer("port"), 8080);
}

TEST(Preferences, TextsThatAreNotUtf8AreRefused) {
    TempDir dir;
    Preferences prefs(dir / "preferences.json");
    prefs.setString("kept", "yes");
    EXPECT_THROW(prefs.setString("bad", std::string("\xff", 1)), welmora::Error);
    EXPECT_EQ(prefs.string("kept"), "yes");
    EXPECT_FALSE(prefs.contains("bad"));
}

TEST(Preferences, StandardPathFollowsXdgConfigHome) {
    // Environment changes are confined to this test and undone.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string restore = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(Preferences::standardPath(), "/cfg/welmora/preferences.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    EXPECT_EQ(Preferences::standardPath(), std::filesystem::path(home) / ".config/welmora/preferences.json");
    if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}
