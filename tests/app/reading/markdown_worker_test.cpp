// Rendered Markdown in the backend: the render thread and the hand-back of its result
// (only the newest rebuild's result is applied, `message_revision` moves once per applied
// render), the accessors the QML reads, and renders on several threads at once.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/rendering.hpp"
#include "chat_backend.hpp"
#include "qt_test_app.hpp"

namespace {

using namespace quorvel::app;
using quorvel::Uuid;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

Uuid id_of(std::uint8_t n) {
    Uuid id{};
    id.bytes[15] = n;
    return id;
}

MessageRow row(std::uint8_t id, std::string kind, std::string text) {
    MessageRow r;
    r.client_event_id = id_of(id);
    r.content_kind = std::move(kind);
    r.text = std::move(text);
    return r;
}

// Runs the GUI thread's events until every render thread has ended and every result it
// posted has been delivered: each holds its own copy of the hand-back handle until then.
void pump_until_renders_delivered(const QtThreadHandle& probe) {
    while (probe.use_count() > 2) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCoreApplication::processEvents();
}

class RenderWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = std::make_unique<ChatBackend>();
        probe = clone_qt_thread_handle(*backend);  // the object's own copy and this one
        QObject::connect(backend.get(), &ChatBackend::message_revisionChanged,
                         [this] { ++revision_signals; });
    }
    ChatBackendState& state() { return backend_state_mut(*backend); }

    std::unique_ptr<ChatBackend> backend;
    QtThreadHandle probe;
    int revision_signals = 0;
};

TEST_F(RenderWorker, RenderOfTheCurrentRebuildFillsTheCacheAndMovesTheRevisionOnce) {
    state().render_generation = 7;
    const std::int32_t revision = backend->message_revision();
    spawn_render_markdown_worker({row(1, "text", "**x**"), row(2, "voice", "**v**"),
                                  row(3, "text", "<b>x"), row(4, "TEXT", "*u*")},
                                 clone_qt_thread_handle(*backend), 7);
    pump_until_renders_delivered(probe);

    const MarkdownCache& cache = state().markdown_html_cache;
    ASSERT_EQ(cache.size(), 2u);  // only rows whose kind is exactly "text"
    EXPECT_EQ(cache.at(id_of(1)).html, "<p><strong>x</strong></p>\n");
    EXPECT_EQ(cache.at(id_of(1)).plain_text, "x");
    EXPECT_EQ(cache.at(id_of(3)).html, "<p>&lt;b&gt;x</p>\n");
    EXPECT_EQ(backend->message_revision(), revision + 1);
    EXPECT_EQ(revision_signals, 1);
}

TEST_F(RenderWorker, RenderOfAnOlderRebuildIsDropped) {
    // A rebuild started render 1; a second rebuild (generation 2) emptied the cache before
    // render 1 arrived, and started render 2.
    state().render_generation = 2;
    const std::int32_t revision = backend->message_revision();
    spawn_render_markdown_worker({row(1, "text", "old")}, clone_qt_thread_handle(*backend), 1);
    spawn_render_markdown_worker({row(2, "text", "new")}, clone_qt_thread_handle(*backend), 2);
    pump_until_renders_delivered(probe);

    const MarkdownCache& cache = state().markdown_html_cache;
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at(id_of(2)).html, "<p>new</p>\n");
    EXPECT_EQ(backend->message_revision(), revision + 1);
    EXPECT_EQ(revision_signals, 1);

    // A late result alone changes nothing either.
    spawn_render_markdown_worker({row(3, "text", "late")}, clone_qt_thread_handle(*backend), 1);
    pump_until_renders_delivered(probe);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains(id_of(2)));
    EXPECT_EQ(backend->message_revision(), revision + 1);
    EXPECT_EQ(revision_signals, 1);
}

// Virtual memory in use by this process, in bytes.
rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// With room for small allocations but none for a thread's stack, the render cannot start:
// the status line says so and the rows keep their escaped text.
class RenderWorkerDeathTest : public RenderWorker {
  protected:
    bool reported_without_a_thread() {
        state().render_generation = 3;
        state().messages = {row(1, "text", "**x**")};
        const QString before = backend->status();
        const rlimit limit{address_space_in_use() + (4u << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
        spawn_render_markdown_worker(state().messages, clone_qt_thread_handle(*backend), 3);
        for (int i = 0; i < 100 && backend->status() == before; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return backend->status() == QStringLiteral("Не удалось запустить фоновую задачу") &&
               state().markdown_html_cache.empty() && message_markdown_html(*backend, 0) == "**x**";
    }
};

TEST_F(RenderWorkerDeathTest, AThreadThatCannotStartIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(reported_without_a_thread() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(RenderWorker, RevisionWrapsAtThirtyTwoBits) {
    state().properties.message_revision = std::numeric_limits<std::int32_t>::max();
    apply_rendered_markdown(*backend, MarkdownCache{}, state().render_generation);
    EXPECT_EQ(backend->message_revision(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(revision_signals, 1);
}

TEST_F(RenderWorker, AccessorsReadTheCacheOrTheStoredTextEscaped) {
    state().messages = {row(1, "text", "**a** <img src=x>"), row(2, "text", "**b** <i>"),
                        row(3, "voice", "v & w")};
    MarkdownCache cache;
    render_message_html_map({state().messages[0]}, cache);
    apply_rendered_markdown(*backend, std::move(cache), state().render_generation);

    // Index -5 reads row 0; the index equal to the row count reads nothing.
    EXPECT_EQ(backend->message_markdown_html(-5),
              QStringLiteral("<p><strong>a</strong> &lt;img src=x&gt;</p>\n"));
    EXPECT_EQ(backend->message_plain_text(-5), QStringLiteral("a "));  // raw HTML adds nothing
    EXPECT_EQ(backend->message_markdown_html(3), QString());
    EXPECT_EQ(backend->message_plain_text(3), QString());
    // A row without a render yet, and a row of another kind: the stored text, which the
    // rich-text view gets escaped, and which the copy action gets unchanged.
    EXPECT_EQ(backend->message_markdown_html(1), QStringLiteral("**b** &lt;i&gt;"));
    EXPECT_EQ(backend->message_plain_text(1), QStringLiteral("**b** <i>"));
    EXPECT_EQ(backend->message_markdown_html(2), QStringLiteral("v &amp; w"));
    EXPECT_EQ(backend->message_plain_text(2), QStringLiteral("v & w"));

    // Through the meta-object, as the QML calls it.
    bool safe = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(backend.get(), "is_safe_external_link",
                                          Q_RETURN_ARG(bool, safe),
                                          Q_ARG(QString, QStringLiteral("https://example.org"))));
    EXPECT_TRUE(safe);
    EXPECT_TRUE(backend->is_safe_external_link(QStringLiteral(" https://example.com/\n")));
    EXPECT_TRUE(backend->is_safe_external_link(QStringLiteral("mailto:a@example.com")));
    EXPECT_FALSE(backend->is_safe_external_link(QStringLiteral("javascript:alert(1)")));
    EXPECT_FALSE(backend->is_safe_external_link(QStringLiteral("https://u@example.com")));
    // A lone surrogate arrives as U+FFFD, which a host may not hold.
    QString lone = QStringLiteral("https://a_.com");
    lone[9] = QChar(char16_t{0xD800});
    EXPECT_FALSE(backend->is_safe_external_link(lone));
}

// The parser's extensions switch a process-wide table on and off around each parse: texts
// that use them, rendered on many threads at once, must come out as they do on one.
TEST(RenderConcurrency, ThreadsRenderAsOneThreadDoes) {
    const std::vector<std::string> texts = {
        "| a | ~~b~~ |\n|---|:-:|\n| `c` | [d](https://example.com) |",
        "~~struck~~ and ~one~ and *em* <user@example.com>",
        "- [x] done\n- [ ] todo ~~x~~\n\n> quote | pipe",
        "plain text with | pipes | and ~ tildes ~ around",
        "# Title {#id}\n\n![img](https://i) <b>raw</b> [x](mailto:a@b.c)",
    };
    std::vector<RenderedMarkdown> expected;
    for (const auto& t : texts) expected.push_back(render_markdown_html(t));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const std::size_t i = static_cast<std::size_t>(t + round) % texts.size();
                const RenderedMarkdown got = render_markdown_html(texts[i]);
                if (got.html != expected[i].html || got.plain_text != expected[i].plain_text) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
