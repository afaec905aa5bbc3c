// The local account row and the settings table.

#include "quorvel/store/account.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

// Exercises the single account row and the key/value settings through the store functions, with
// raw SQL on the same database to inspect what was written. A read returns a result around an
// optional: a failed result is an error, an empty optional means nothing is stored, hence the
// double dereferences. Broken rows are planted with raw SQL, since the typed functions take only
// Uuid ids and string values. The last test needs no database and turns stored strings straight
// into usable settings.
TEST_F(StoreTest, LocalAccountIsAbsentThenSavedAndReplaced) {
    auto none = load_local_account(store_);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    LocalAccount first{id(1, 0xb0), id(1, 0xd0), "  Анна  "};
    ASSERT_TRUE(save_local_account(store_, first).ok());
    auto loaded = load_local_account(store_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, first);  // blanks kept as given

    LocalAccount second{id(2, 0xb0), id(2, 0xd0), "Boris"};
    ASSERT_TRUE(save_local_account(store_, second).ok());
    EXPECT_EQ(**load_local_account(store_), second);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM local_account"), "1");
    EXPECT_EQ(raw().value("SELECT user_id FROM local_account"), second.user_id.to_string());
}

// Builds names from multi-byte letters, which std::string(n, c) cannot do because it repeats a
// single byte. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(StoreTest, DisplayNameLimits) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The limit counts UTF-8 bytes of the untrimmed name, while a name of nothing but blanks is
    // refused at any length. "ж" takes two bytes, so 48 of them fill the 96 exactly.
    const std::vector<Case> cases = {
        {std::string(96, 'x'), true},
        {std::string(97, 'x'), false},
        {std::string(48, 'x') + std::string(48, ' '), true},  // 96 bytes as given
        {" " + std::string(96, 'x'), false},                  // 97 bytes as given
        {"", false},
        {"   ", false},
        {"\u3000\t", false},
        {repeat("ж", 48), true},   // 96 bytes
        {repeat("ж", 49), false},  // 49 letters, 98 bytes
    };
    for (const auto& c : cases) {
        auto saved = save_local_account(store_, {id(1, 0xb0), id(1, 0xd0), c.name});
        EXPECT_EQ(saved.ok(), c.accepted) << "[" << c.name << "]";
        EXPECT_EQ(check_display_name(c.name).ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(saved.error().message(), "display name must contain 1..=96 bytes");
            // A chain of one means the limit text is the whole error, with no lower-level cause
            // beneath it.
            EXPECT_EQ(saved.error().chain().size(), 1u);
        }
    }
}

TEST_F(StoreTest, RefusedDisplayNameTouchesNoDatabase) {
    // The check runs before the file is opened: even a missing store gives the limit text.
    ClientStore missing{dir_ / "nowhere" / "client.sqlite3"};
    auto saved = save_local_account(missing, {id(1), id(2), ""});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "display name must contain 1..=96 bytes");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(StoreTest, AccountWithBrokenIdFailsAsAWhole) {
    // The device id 'd' is no UUID either, yet the error has to name user_id, the first broken
    // column.
    raw().exec("INSERT INTO local_account VALUES (1, 'not-a-uuid', 'd', 'x')");
    auto loaded = load_local_account(store_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "conversion error at index 0 (user_id)");
    // rfind with start position 0 is a prefix test: the innermost cause must begin with this text,
    // whatever detail follows.
    EXPECT_EQ(loaded.error().chain().back().rfind("UUID parsing failed: ", 0), 0u);
}

TEST_F(StoreTest, MetadataReadsWritesAndReplaces) {
    auto missing = get_client_metadata(store_, "ui_theme");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(set_client_metadata(store_, "ui_theme", "dark").ok());
    ASSERT_TRUE(set_client_metadata(store_, "ui_theme", "light").ok());
    EXPECT_EQ(**get_client_metadata(store_, "ui_theme"), "light");
    // Keys are matched exactly; values are not validated.
    EXPECT_FALSE(get_client_metadata(store_, "UI_THEME")->has_value());
    // An empty key is a key like any other, and an empty value reads back as stored text, not as
    // absent.
    ASSERT_TRUE(set_client_metadata(store_, "", "").ok());
    EXPECT_EQ(**get_client_metadata(store_, ""), "");
    const Uuid conv = id(7);
    ASSERT_TRUE(set_client_metadata(store_, chat_anchor_key(conv), "end").ok());
    // Looking the row up by its value reveals the real key text; no other row here holds 'end'.
    EXPECT_EQ(raw().value("SELECT key FROM client_metadata WHERE value = 'end'"),
              "ui_chat_anchor_" + conv.to_string());
}

TEST_F(StoreTest, MetadataValueOfTheWrongStorageClassIsAnError) {
    // SQLite keeps a blob literal as a blob even in a TEXT column, so the reader meets the wrong
    // storage class and must report it instead of converting.
    raw().exec("INSERT INTO client_metadata VALUES ('ui_voice_volume', x'313230')");
    auto value = get_client_metadata(store_, "ui_voice_volume");
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message(),
              "invalid column type BLOB at index 0 (value), expected TEXT");
}

TEST(Settings, StoredValuesReadWithDefaults) {
    using O = std::optional<std::string>;
    EXPECT_EQ(theme_setting(O("dark")), "dark");
    EXPECT_EQ(theme_setting(O("Dark")), "system");
    EXPECT_EQ(theme_setting(std::nullopt), "system");
    EXPECT_EQ(language_setting(O("en")), "en");
    EXPECT_EQ(language_setting(O("de")), "ru");
    EXPECT_EQ(motion_mode_setting(O("reduced")), "reduced");
    EXPECT_EQ(motion_mode_setting(O("none")), "system");
    struct Case {
        std::optional<std::string> stored;
        int volume;
    };
    // Text that parses as a 32-bit signed integer is clamped to 50..200, and anything else gives
    // 100. So 2147483647 fits and becomes 200, while 2147483648 overflows and falls back to 100. A
    // leading plus is accepted; a leading blank or trailing letters are not.
    const std::vector<Case> volumes = {
        {"30", 50},          {"250", 200},        {"abc", 100},        {"120", 120},
        {"+120", 120},       {"-5", 50},          {" 120", 100},       {"", 100},
        {"2147483648", 100}, {"-2147483648", 50}, {"2147483647", 200}, {std::nullopt, 100},
        {"+", 100},          {"12a", 100},
    };
    for (const auto& c : volumes) {
        EXPECT_EQ(voice_volume_setting(c.stored), c.volume) << c.stored.value_or("<none>");
    }
}

}  // namespace
}  // namespace quorvel::store::testing
