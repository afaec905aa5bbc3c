// The settings invokables over a real store: what each value becomes, which change signals
// fire, what is saved and that it comes back at the next start; and that saving never
// makes the GUI thread wait for the database.

#include <QCoreApplication>

#include <chrono>
#include <limits>

#include "backend/core/state.hpp"
#include "backend/settings/settings.hpp"
#include "backend_test_support.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::BackendOverStore;
using quorvel::test::ChangeCounter;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

class Settings : public BackendOverStore {
  protected:
    void SetUp() override {
        BackendOverStore::SetUp();
        seed().commit();  // an empty store
    }
    // The stored value of `key`, once every write handed over so far is done.
    std::optional<std::string> stored(std::string_view key) {
        EXPECT_TRUE(
            backend_state_mut(backend()).settings_writer.wait_idle(std::chrono::minutes(1)));
        return stored_now(key);
    }
    std::optional<std::string> stored_now(std::string_view key) {
        auto value = store::get_client_metadata(store::ClientStore{database_path()}, key);
        EXPECT_TRUE(value) << value.error().full();
        return value ? *value : std::nullopt;
    }
    void store_directly(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store::set_client_metadata(store::ClientStore{database_path()}, key, value));
    }
};

TEST_F(Settings, EachValueIsNormalisedShownAndSavedOnEveryCall) {
    ChatBackend& b = open();
    using Update = void (*)(ChatBackend&, std::string);
    struct Case {
        Update update;
        const char* argument;
        const char* property;
        const char* key;
        const char* expected;  // the property and the stored text
        bool emits;            // the property's signal, from the value before this call
    };
    // Run in order: each row starts from the value the row before left.
    const Case cases[] = {
        {update_theme, "dark", "theme", "ui_theme", "dark", true},
        {update_theme, "dark", "theme", "ui_theme", "dark", false},
        {update_theme, "light", "theme", "ui_theme", "light", true},
        {update_theme, "Dark", "theme", "ui_theme", "system", true},
        {update_theme, " dark", "theme", "ui_theme", "system", false},
        {update_theme, "", "theme", "ui_theme", "system", false},
        {update_motion_mode, "reduced", "motion_mode", "ui_motion_mode", "reduced", true},
        {update_motion_mode, "Reduced", "motion_mode", "ui_motion_mode", "system", true},
        {update_motion_mode, "full", "motion_mode", "ui_motion_mode", "full", true},
        {update_motion_mode, "full", "motion_mode", "ui_motion_mode", "full", false},
        {update_language, "en", "language", "ui_language", "en", true},
        {update_language, "en", "language", "ui_language", "en", false},
        {update_language, "EN", "language", "ui_language", "ru", true},
        {update_language, "de", "language", "ui_language", "ru", false},
        {update_language, "en\n", "language", "ui_language", "ru", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <- \"" + c.argument + "\"");
        // Something else in the row: a call that changes nothing must still save.
        store_directly(c.key, "stale");
        ChangeCounter changes(b);
        c.update(b, c.argument);
        EXPECT_EQ(b.property(c.property).toString(), QString::fromUtf8(c.expected));
        EXPECT_EQ(changes.of(c.property), c.emits ? 1 : 0);
        EXPECT_EQ(stored(c.key), std::optional<std::string>(c.expected));
    }
}

TEST_F(Settings, ReducedMotionFollowsTheModeAndSignalsOnlyOnChange) {
    ChatBackend& b = open();
    struct Step {
        const char* mode;
        bool reduced;
        int reduced_signals;
    } steps[] = {{"reduced", true, 1}, {"reduced", true, 0}, {"system", false, 1},
                 {"full", false, 0},   {"reduced", true, 1}, {"anything", false, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        ChangeCounter changes(b);
        update_motion_mode(b, s.mode);
        EXPECT_EQ(b.reduced_motion(), s.reduced);
        EXPECT_EQ(changes.of("reduced_motion"), s.reduced_signals);
    }
}

TEST_F(Settings, LanguageRaisesTheTranscriptRevisionEveryTimeUpToItsLimit) {
    ChatBackend& b = open();
    ASSERT_EQ(b.transcript_revision(), 0);
    update_language(b, "ru");  // the language does not change; the revision does
    EXPECT_EQ(b.transcript_revision(), 1);
    update_language(b, "en");
    EXPECT_EQ(b.transcript_revision(), 2);

    const std::int32_t top = std::numeric_limits<std::int32_t>::max();
    b.setTranscript_revision(top - 1);
    ChangeCounter changes(b);
    update_language(b, "en");
    EXPECT_EQ(b.transcript_revision(), top);
    EXPECT_EQ(changes.of("transcript_revision"), 1);
    update_language(b, "ru");
    EXPECT_EQ(b.transcript_revision(), top);
    EXPECT_EQ(changes.of("transcript_revision"), 1) << "no signal once it stands at the top";
    EXPECT_EQ(changes.of("language"), 1);
    EXPECT_EQ(stored("ui_language"), "ru");
}

TEST_F(Settings, VoiceVolumeIsClampedAndSavedAsDecimalText) {
    ChatBackend& b = open();
    struct Case {
        std::int32_t percent;
        std::int32_t expected;
        int emitted;
    } cases[] = {{100, 100, 0},
                 {40, 50, 1},
                 {250, 200, 1},
                 {200, 200, 0},
                 {std::numeric_limits<std::int32_t>::min(), 50, 1},
                 {std::numeric_limits<std::int32_t>::max(), 200, 1},
                 {150, 150, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        store_directly("ui_voice_volume", "stale");
        ChangeCounter changes(b);
        update_voice_volume(b, c.percent);
        EXPECT_EQ(b.voice_volume(), c.expected);
        EXPECT_EQ(changes.of("voice_volume"), c.emitted);
        EXPECT_EQ(stored("ui_voice_volume"), std::to_string(c.expected));
    }
}

// A slider dragged through many values: the newest one is what stays stored.
TEST_F(Settings, ABurstOfChangesLeavesTheLastValueStored) {
    ChatBackend& b = open();
    for (int round = 0; round < 3; ++round) {
        for (std::int32_t v = 50; v <= 200; ++v) update_voice_volume(b, v);
        for (std::int32_t v = 200; v >= 77; --v) update_voice_volume(b, v);
        update_theme(b, round % 2 ? "light" : "dark");
        update_theme(b, "system");
        EXPECT_EQ(stored("ui_voice_volume"), "77");
        EXPECT_EQ(stored("ui_theme"), "system");
    }
}

// The database is locked by another writer: the call returns with the property changed, and
// the value is stored once the lock is gone. Written on the GUI thread, the call would have
// waited out the database's busy time-out and then lost the write.
TEST_F(Settings, SavingDoesNotWaitForTheDatabase) {
    ChatBackend& b = open();
    auto blocker = store::Connection::open(database_path());
    ASSERT_TRUE(blocker);
    ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE"));
    update_theme(b, "dark");
    update_voice_volume(b, 180);
    EXPECT_EQ(b.theme(), QStringLiteral("dark"));
    EXPECT_EQ(b.voice_volume(), 180);
    EXPECT_EQ(stored_now("ui_theme"), std::nullopt) << "the lock is still held";
    ASSERT_TRUE(blocker->execute("COMMIT"));
    EXPECT_EQ(stored("ui_theme"), "dark");
    EXPECT_EQ(stored("ui_voice_volume"), "180");
}

TEST_F(Settings, ChosenValuesComeBackAtTheNextStart) {
    {
        ChatBackend& b = open();
        update_theme(b, "light");
        update_motion_mode(b, "reduced");
        update_language(b, "en");
        update_voice_volume(b, 135);
    }
    // Closing waits for the writes still under way; the next start reads them.
    ChatBackend& again = open();
    EXPECT_EQ(again.theme(), QStringLiteral("light"));
    EXPECT_EQ(again.motion_mode(), QStringLiteral("reduced"));
    EXPECT_TRUE(again.reduced_motion());
    EXPECT_EQ(again.language(), QStringLiteral("en"));
    EXPECT_EQ(again.voice_volume(), 135);
    EXPECT_EQ(again.transcript_revision(), 0);

    // Values that are not settings read as the defaults and stay as they were stored.
    close();
    store_directly("ui_theme", "Dark");
    store_directly("ui_motion_mode", "REDUCED");
    store_directly("ui_language", "En");
    store_directly("ui_voice_volume", "1e2");
    ChatBackend& third = open();
    EXPECT_EQ(third.theme(), QStringLiteral("system"));
    EXPECT_EQ(third.motion_mode(), QStringLiteral("system"));
    EXPECT_FALSE(third.reduced_motion());
    EXPECT_EQ(third.language(), QStringLiteral("ru"));
    EXPECT_EQ(third.voice_volume(), 100);
    close();
    EXPECT_EQ(stored_now("ui_theme"), "Dark");
    EXPECT_EQ(stored_now("ui_voice_volume"), "1e2");
}

// Without a store the setting still changes for this run; nothing is written anywhere.
TEST_F(Settings, WithoutAStoreOnlyThePropertyChanges) {
    std::filesystem::remove_all(root_ / "Quorvel");
    std::filesystem::create_directories(database_path());  // a folder where the file belongs
    ChatBackend& b = open();
    ASSERT_FALSE(backend_state(b).store_path);
    ChangeCounter changes(b);
    update_theme(b, "dark");
    update_motion_mode(b, "reduced");
    update_language(b, "en");
    update_voice_volume(b, 60);
    EXPECT_EQ(b.theme(), QStringLiteral("dark"));
    EXPECT_TRUE(b.reduced_motion());
    EXPECT_EQ(b.language(), QStringLiteral("en"));
    EXPECT_EQ(b.voice_volume(), 60);
    EXPECT_EQ(b.transcript_revision(), 1);
    EXPECT_EQ(changes.total(), 6);
    EXPECT_TRUE(backend_state_mut(b).settings_writer.wait_idle(std::chrono::seconds(0)));
    EXPECT_TRUE(std::filesystem::is_directory(database_path()));
}

}  // namespace
