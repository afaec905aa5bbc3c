#include "backend/sending/hand_over.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "backend/core/kept_rows.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/session_gate.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/file_send.hpp"
#include "backend/sending/sending.hpp"
#include "backend/sending/sending_internal.hpp"
#include "backend/sending/voice_note_send.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/multi_device/delivery.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// ---------------------------------------------------------------- the runners

// One runner per store. It runs on a thread of its own while there is work: items the
// window could not keep itself (the database was busy) are kept first, in the order they
// were handed over; then, when the window's session lets it send, every kept item is sealed
// into the outbox in that order and the outbox is flushed.
struct Runner {
    bool running = false;
    // Something was handed over (or a cycle asked) while the runner worked: it looks again.
    bool again = false;
    // The window's session as of the latest request; the results go to its window.
    std::optional<HandOverContext> context;
    bool may_send = false;
    // Items the window handed over but could not keep, oldest first.
    std::deque<store::HandedOver> unkept;
};

struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, Runner> runners;
    // Keeps in progress: of voice-note workers, and of the runners' unkept items.
    std::uint64_t keeping = 0;
    std::condition_variable keeps_changed;
};

// Never destroyed: a runner may still be at work when the process ends, and must never find
// its lock gone.
Registry& registry() {
    static Registry* const shared = new Registry();
    return *shared;
}

void keep_done(std::uint64_t count = 1) {
    Registry& shared = registry();
    {
        std::lock_guard lock(shared.mutex);
        shared.keeping -= std::min(shared.keeping, count);
    }
    shared.keeps_changed.notify_all();
}

// ---------------------------------------------------------------- results on the GUI thread

void apply_stored(ChatBackend& backend, const Uuid& client_event_id, store::HandOverKind kind) {
    ChatBackendState& state = backend_state_mut(backend);
    std::erase_if(state.kept_hand_overs, [&](const store::HandedOver& item) {
        return item.client_event_id == client_event_id;
    });
    // The message is stored: the window shows it as pending while it goes out.
    if (kind == store::HandOverKind::text && state.awaited_hand_overs.contains(client_event_id)) {
        set_status(backend, qstring_from_utf8(kSendingText));
    }
    refresh_views(backend);
}

// The outcome of an item the user waits for ends the wait and is shown; an item kept from
// an earlier run, or tried again by a later cycle, goes without a word (its row says it).
void apply_outcome(ChatBackend& backend, const Uuid& client_event_id, const std::string& text,
                   bool refresh) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.awaited_hand_overs.erase(client_event_id) > 0) {
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(text));
    }
    if (refresh) refresh_views(backend);
}

// An item that can never be sent leaves the queue; a text or an edit goes back to its own
// conversation, where the user can change it.
void apply_never(ChatBackend& backend, const store::HandedOver& item, const std::string& text) {
    ChatBackendState& state = backend_state_mut(backend);
    std::erase_if(state.kept_hand_overs, [&](const store::HandedOver& kept) {
        return kept.client_event_id == item.client_event_id;
    });
    if (item.kind == store::HandOverKind::text) {
        state.returned_messages.push_back({item.conversation_id, item.typed});
    } else if (item.kind == store::HandOverKind::edit && item.target) {
        state.returned_edits.push_back({item.conversation_id, *item.target, item.typed});
    }
    if (state.awaited_hand_overs.erase(item.client_event_id) > 0) set_busy(backend, false);
    set_status(backend, qstring_from_utf8(text));
    refresh_views(backend);
}

// A failure of the whole attempt (no runtime, no client, no store): every item stays kept,
// and the user who waits for one is told.
void apply_attempt_failure(ChatBackend& backend, const std::string& text) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.awaited_hand_overs.empty()) return;
    state.awaited_hand_overs.clear();
    set_busy(backend, false);
    set_status(backend, qstring_from_utf8(text));
}

// ---------------------------------------------------------------- sealing

struct Clients {
    std::string base_url;
    api::DeviceApiClient core;
};

std::optional<Clients> open_e2ee_context(const HandOverContext& context) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) return std::nullopt;
    auto core =
        api::new_long_api_client(context.store_path.string(), *base_url, context.access_token,
                                 context.device_id, context.e2ee_store_key);
    if (!core) return std::nullopt;
    return Clients{std::move(*base_url), std::move(*core)};
}

std::string text_of(std::string_view text) { return std::string(text); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The text without Unicode white space at either end. Text from the window is always
// well-formed UTF-8; anything else counts as blank.
std::string_view trimmed(std::string_view text) {
    const auto result = trim_white_space(text);
    return result ? *result : std::string_view();
}

asio::awaitable<SealOutcome> seal_text(const Clients& clients, const HandOverContext& context,
                                       const store::HandedOver& item) {
    const auto recipients = stored_send_recipients(context.store_path, item.conversation_id);
    if (!recipients) co_return SealOutcome::never(text_of(kGroupMembersMissingText));
    const outbox::OutgoingContent content{item.conversation_id, item.client_event_id, "text",
                                          bytes_of(trimmed(item.typed)), item.created_at_ms};
    Status queued;
    if (const auto* direct = std::get_if<DirectRecipient>(&recipients.value())) {
        queued = co_await sync::select_peer_devices(clients.core, content, direct->peer_device_id);
    } else {
        queued = co_await sync::check_group_membership(
            clients.core, content, std::get<GroupRecipients>(*recipients).member_device_ids);
    }
    if (!queued) {
        co_return delivery_failure(queued.error(),
                                   text_of(kSendNotPreparedText) + queued.error().full());
    }
    co_return SealOutcome::stored();
}

asio::awaitable<SealOutcome> seal_edit(const Clients& clients, const store::HandedOver& item,
                                       const std::vector<Uuid>& recipients) {
    const outbox::OutgoingContent content{item.conversation_id, item.client_event_id, "edit",
                                          bytes_of(edit_body(*item.target, trimmed(item.typed))),
                                          item.created_at_ms};
    Status queued;
    if (recipients.size() == 1) {
        queued = co_await sync::select_peer_devices(clients.core, content, recipients.front());
    } else {
        queued = co_await sync::check_group_membership(clients.core, content, recipients);
    }
    if (!queued) {
        co_return delivery_failure(queued.error(),
                                   text_of(kEditNotSealedText) + queued.error().full());
    }
    co_return SealOutcome::stored();
}

// Puts one kept item into the outbox, or says why it cannot go.
asio::awaitable<SealOutcome> seal_item(const Clients& clients, const HandOverContext& context,
                                       const store::HandedOver& item) {
    if (item.kind == store::HandOverKind::text)
        co_return co_await seal_text(clients, context, item);
    const std::vector<Uuid> recipients =
        load_conversation_recipients(context.store_path, item.conversation_id, context.device_id);
    if (recipients.empty()) co_return SealOutcome::never(text_of(kNoRecipientsText));
    switch (item.kind) {
        case store::HandOverKind::edit:
            co_return co_await seal_edit(clients, item, recipients);
        case store::HandOverKind::attachment:
            co_return co_await seal_kept_attachment(clients.core, item, recipients);
        case store::HandOverKind::voice: {
            auto sound = store::load_handed_over_sound(
                store::ClientStore{context.store_path.string()}, item.client_event_id);
            if (!sound) co_return SealOutcome::held(sound.error().message());
            co_return co_await seal_kept_voice_note(clients.core, item, sound->value_or(Bytes()),
                                                    recipients);
        }
        case store::HandOverKind::text:
            break;
    }
    co_return SealOutcome::stored();
}

// ---------------------------------------------------------------- flushing

// A flush that leaves this device's item behind an earlier item of its conversation that
// another flush is sending waits this long at most for its turn before reporting the item
// as queued.
constexpr std::chrono::milliseconds kWaitForEarlierItems{store::kOutboxLeaseMs};
constexpr std::chrono::milliseconds kEarlierItemPoll{50};

// Flushes the outbox and looks at the item itself: only an item the server accepted counts
// as sent. One the server refused for good is set aside and reported as not delivered, with
// the refusal (`not_delivered` followed by it). One that could not be sent or waits behind
// an earlier item of its conversation stays in the outbox and is reported as such. While
// another flush (the sync loop's) is sending it or an earlier item of its conversation, its
// turn is near: the flush is tried again when that one is done.
asio::awaitable<std::optional<std::string>> flush_and_confirm(const Clients& clients,
                                                              const HandOverContext& context,
                                                              const Uuid& client_event_id,
                                                              std::string_view left_queued,
                                                              std::string_view not_delivered) {
    auto client =
        api::new_api_client(context.store_path.string(), clients.base_url, context.access_token);
    if (!client) co_return text_of(kSyncStartFailedText);
    // A refusal for out-of-date roster boundaries is sealed anew here as the sync loop would,
    // instead of waiting for its back-off.
    const outbox::OutboxResealer reseal =
        outbox::resealer_for(clients.core, sync::verified_roster_fetcher());
    const store::ClientStore store{context.store_path.string()};
    const auto give_up = std::chrono::steady_clock::now() + kWaitForEarlierItems;
    // The item stays queued for the sync loop when the session is not known to be ours.
    auto held =
        co_await wait_for_own_session(context.access_token, clients.core.device_id, give_up);
    if (held) co_return std::move(held);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        // A flush that ends early (on another item's reply, say) may have sent this one
        // before: the item's own state decides.
        auto flushed = co_await outbox::flush_outbox(*client, now_unix_ms(), reseal);
        auto row = store::load_outbox_row(store, client_event_id);
        if (row && *row && (*row)->state == store::OutboxState::sent) co_return std::nullopt;
        if (row && *row && store::outbox_row_set_aside(**row)) {
            co_return text_of(not_delivered) + (*row)->last_error.value_or(std::string());
        }
        if (!flushed || std::chrono::steady_clock::now() >= give_up) break;
        auto in_progress = store::outbox_item_in_progress(store, client_event_id, now_unix_ms());
        if (!in_progress || !*in_progress) break;
        pause.expires_after(kEarlierItemPoll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return text_of(left_queued);
}

// The status an item's delivery ends with.
asio::awaitable<std::string> confirm_item(const Clients& clients, const HandOverContext& context,
                                          const store::HandedOver& item) {
    switch (item.kind) {
        case store::HandOverKind::text: {
            auto failure = co_await flush_and_confirm(clients, context, item.client_event_id,
                                                      kLeftInOutboxText, kNotDeliveredText);
            co_return failure.value_or(text_of(kMessageSentText));
        }
        case store::HandOverKind::edit: {
            auto failure = co_await flush_and_confirm(clients, context, item.client_event_id,
                                                      kEditQueuedText, kEditNotDeliveredText);
            co_return failure.value_or(text_of(kEditSavedText));
        }
        case store::HandOverKind::attachment: {
            const FlushReport flushed =
                co_await flush_once(clients.core, clients.base_url, context.store_path,
                                    context.access_token, item.client_event_id, now_unix_ms());
            co_return attachment_flush_text(flushed);
        }
        case store::HandOverKind::voice: {
            const FlushReport flushed =
                co_await flush_once(clients.core, clients.base_url, context.store_path,
                                    context.access_token, item.client_event_id, now_unix_ms());
            co_return voice_note_flush_text(flushed, item);
        }
    }
    co_return std::string();
}

// ---------------------------------------------------------------- one attempt

template <class F>
void post(const HandOverContext& context, F&& closure) {
    (void)queue_on_qt_thread(context.hand_back, std::forward<F>(closure));
}

// What was asked of a runner since it last looked: items to keep, whether to look at the
// store again, and the window's session as of the latest request.
struct Request {
    std::deque<store::HandedOver> unkept;
    bool again = false;
    std::optional<HandOverContext> context;
    bool may_send = false;
};

Request take_request(const std::filesystem::path& store_path) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    Runner& runner = shared.runners[store_path];
    return Request{std::exchange(runner.unkept, {}), std::exchange(runner.again, false),
                   runner.context, runner.may_send};
}

bool request_waiting(const std::filesystem::path& store_path) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    const Runner& runner = shared.runners[store_path];
    return runner.again || !runner.unkept.empty();
}

// Keeps what the window could not keep itself, in order. One that cannot be kept even now
// goes back where it came from, with the reason.
void keep_unkept(const HandOverContext& context, std::deque<store::HandedOver> unkept) {
    const store::ClientStore store{context.store_path.string()};
    for (store::HandedOver& item : unkept) {
        if (auto kept = store::keep_handed_over(store, item); !kept) {
            post(context, [item = std::move(item), text = kept.error().message()](
                              ChatBackend& backend) { apply_never(backend, item, text); });
        }
        keep_done();
    }
}

// Flushes the outbox for one stored item and reports how its delivery ended.
asio::awaitable<void> confirm_and_report(const Clients& clients, const HandOverContext& context,
                                         store::HandedOver item) {
    std::string text = co_await confirm_item(clients, context, item);
    post(context, [id = item.client_event_id, text = std::move(text)](ChatBackend& backend) {
        apply_outcome(backend, id, text, true);
    });
}

// How often a runner whose conversations are still at work looks for new requests.
constexpr std::chrono::milliseconds kRequestPoll{50};

// The work of one attempt: the conversations being sealed, and the stored items being
// flushed. Everything runs on the attempt's one thread.
struct Attempt {
    Attempt(const HandOverContext& context, Clients clients, asio::any_io_executor executor)
        : context(context), clients(std::move(clients)), executor(std::move(executor)) {}

    HandOverContext context;
    Clients clients;
    asio::any_io_executor executor;
    // Conversations whose items are being sealed now; those asked again meanwhile look at
    // the store once more when they are done.
    std::set<Uuid> sealing;
    std::set<Uuid> asked_again;
    std::size_t flushing = 0;
    std::exception_ptr fault;

    bool busy() const { return !sealing.empty() || flushing > 0; }
    void note(std::exception_ptr failure) {
        if (failure && !fault) fault = std::move(failure);
    }
};

// The kept items of one conversation, in the order they were handed over.
std::vector<store::HandedOver> kept_of(const HandOverContext& context, const Uuid& conversation) {
    std::vector<store::HandedOver> items;
    auto kept = store::settle_handed_over(store::ClientStore{context.store_path.string()});
    if (!kept) return items;
    for (store::HandedOver& item : *kept) {
        if (item.conversation_id == conversation) items.push_back(std::move(item));
    }
    return items;
}

// Seals the kept items of one conversation in order, each stored one then flushed and
// reported on its own. An item that cannot go now holds back the later ones (they keep their
// order, and say why they wait); they are tried again when the runner is asked again.
asio::awaitable<void> seal_conversation(Attempt& attempt, Uuid conversation,
                                        std::vector<store::HandedOver> items) {
    const HandOverContext& context = attempt.context;
    const store::ClientStore store{context.store_path.string()};
    while (true) {
        std::optional<std::string> held;
        for (store::HandedOver& item : items) {
            const Uuid id = item.client_event_id;
            if (held) {
                post(context, [id, text = *held](ChatBackend& backend) {
                    apply_outcome(backend, id, text, false);
                });
                continue;
            }
            SealOutcome outcome = co_await seal_item(attempt.clients, context, item);
            switch (outcome.kind) {
                case SealOutcome::Kind::stored:
                    // The outbox holds it now; should this fail, the next look drops the
                    // entry itself.
                    (void)store::drop_handed_over(store, id);
                    post(context, [id, kind = item.kind](ChatBackend& backend) {
                        apply_stored(backend, id, kind);
                    });
                    ++attempt.flushing;
                    asio::co_spawn(attempt.executor,
                                   confirm_and_report(attempt.clients, context, std::move(item)),
                                   [&attempt](std::exception_ptr failure) {
                                       --attempt.flushing;
                                       attempt.note(std::move(failure));
                                   });
                    break;
                case SealOutcome::Kind::held:
                    post(context, [id, text = outcome.text](ChatBackend& backend) {
                        apply_outcome(backend, id, text, false);
                    });
                    held = std::move(outcome.text);
                    break;
                case SealOutcome::Kind::never:
                    (void)store::drop_handed_over(store, id);
                    post(context, [item = std::move(item), text = std::move(outcome.text)](
                                      ChatBackend& backend) { apply_never(backend, item, text); });
                    break;
            }
        }
        // Handed over (or asked for again) while these were sealed: one more look.
        if (attempt.asked_again.erase(conversation) == 0) break;
        items = kept_of(context, conversation);
    }
    attempt.sealing.erase(conversation);
}

// Keeps what waits to be kept, then starts sealing every conversation with kept items that
// is not being sealed already; one that is looks again when it is done.
void look_at_the_store(Attempt& attempt, std::deque<store::HandedOver> unkept) {
    keep_unkept(attempt.context, std::move(unkept));
    auto kept = store::settle_handed_over(store::ClientStore{attempt.context.store_path.string()});
    if (!kept) {
        post(attempt.context, [text = kept.error().message()](ChatBackend& backend) {
            apply_attempt_failure(backend, text);
        });
        return;
    }
    std::vector<Uuid> order;
    std::map<Uuid, std::vector<store::HandedOver>> by_conversation;
    for (store::HandedOver& item : *kept) {
        auto& items = by_conversation[item.conversation_id];
        if (items.empty()) order.push_back(item.conversation_id);
        items.push_back(std::move(item));
    }
    for (const Uuid& conversation : order) {
        if (attempt.sealing.contains(conversation)) {
            attempt.asked_again.insert(conversation);
            continue;
        }
        attempt.sealing.insert(conversation);
        asio::co_spawn(
            attempt.executor,
            seal_conversation(attempt, conversation, std::move(by_conversation[conversation])),
            [&attempt](std::exception_ptr failure) { attempt.note(std::move(failure)); });
    }
}

// Seals every kept item into the outbox in the order it was handed over, and flushes and
// reports each one as soon as it is stored. Conversations go side by side: a roster that
// hangs holds back only its own conversation, whose items keep their order. Items handed
// over while earlier ones are still being sealed or sent are taken at once, behind them;
// the flushes keep the order of the outbox. Returns once nothing is at work and nothing
// more was asked.
asio::awaitable<void> seal_and_send(HandOverContext context, std::deque<store::HandedOver> unkept) {
    auto clients = open_e2ee_context(context);
    if (!clients) {
        keep_unkept(context, std::move(unkept));
        post(context, [](ChatBackend& backend) {
            apply_attempt_failure(backend, text_of(kE2eeStartFailedText));
        });
        co_return;
    }
    Attempt attempt(context, std::move(*clients), co_await asio::this_coro::executor);
    asio::steady_timer pause(attempt.executor);
    look_at_the_store(attempt, std::move(unkept));
    while (true) {
        while (attempt.busy() && !request_waiting(context.store_path)) {
            pause.expires_after(kRequestPoll);
            co_await pause.async_wait(asio::use_awaitable);
        }
        Request next = take_request(context.store_path);
        if (!next.again && next.unkept.empty() && !attempt.busy()) break;
        // The window's newest session (a refreshed token) serves what starts from now on.
        if (next.context) attempt.context = std::move(*next.context);
        look_at_the_store(attempt, std::move(next.unkept));
    }
    if (attempt.fault) std::rethrow_exception(attempt.fault);
}

void run_hand_overs(const std::filesystem::path& store_path) {
    auto runtime = build_client_runtime();
    Registry& shared = registry();
    while (true) {
        Request request = take_request(store_path);
        if (request.may_send && runtime) {
            run_to_completion(*runtime, [&] {
                return seal_and_send(std::move(*request.context), std::move(request.unkept));
            });
        } else {
            keep_unkept(*request.context, std::move(request.unkept));
            if (request.may_send) {
                post(*request.context, [text = runtime.error().message()](ChatBackend& backend) {
                    apply_attempt_failure(backend, text);
                });
            }
        }
        std::lock_guard lock(shared.mutex);
        Runner& runner = shared.runners[store_path];
        if (!runner.again && runner.unkept.empty()) {
            runner.running = false;
            // The window's hand-back goes with the run: a closed window is let go of.
            runner.context.reset();
            return;
        }
    }
}

// Records the window's latest session (and an item it could not keep) and starts the runner
// unless it runs already; a running one looks again when it is done. GUI thread.
void request_run(ChatBackend& backend, const std::filesystem::path& store_path,
                 std::optional<HandOverContext> context, bool may_send,
                 std::optional<store::HandedOver> unkept) {
    Registry& shared = registry();
    {
        std::lock_guard lock(shared.mutex);
        Runner& runner = shared.runners[store_path];
        if (context) {
            runner.context = std::move(context);
            runner.may_send = may_send;
        }
        if (unkept) {
            runner.unkept.push_back(std::move(*unkept));
            ++shared.keeping;
        }
        if (!runner.context) return;
        if (runner.running) {
            runner.again = true;
            return;
        }
        if (!runner.may_send && runner.unkept.empty()) return;
        runner.running = true;
        runner.again = false;
    }
    auto started = spawn_worker([store_path] { run_hand_overs(store_path); });
    if (started) return;
    // Nothing runs: what waits stays kept (the next request tries again), and one that
    // could not even be kept goes back to the user.
    std::deque<store::HandedOver> lost;
    {
        std::lock_guard lock(shared.mutex);
        Runner& runner = shared.runners[store_path];
        runner.running = false;
        lost = std::exchange(runner.unkept, {});
    }
    keep_done(lost.size());
    for (const store::HandedOver& item : lost)
        apply_never(backend, item, started.error().message());
    apply_attempt_failure(backend, started.error().message());
}

// Whether items the window cannot keep itself are still on their way to the store: then a
// new one queues behind them, so the order holds.
bool unkept_waiting(const std::filesystem::path& store_path) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    const auto found = shared.runners.find(store_path);
    return found != shared.runners.end() && !found->second.unkept.empty();
}

// ---------------------------------------------------------------- the window's side

// How long the GUI thread waits for the database when it keeps a handed-over item: other
// writers hold it for a moment only, and the window must not freeze behind a long one (the
// runner then keeps the item instead, a moment later).
constexpr int kHandOverBusyMs = 250;

// The connection the GUI thread keeps handed-over items on, opened at its first use. Its
// commits are not flushed to the disk: the entry has to outlive the process, not the
// machine, and the outbox that takes the item over syncs as always. It never checkpoints
// the journal either; the other connections do.
Result<store::Connection> open_hand_over_connection(const ChatBackendState& state) {
    if (!state.store_path) return Error("no local database");
    auto opened = store::open_store_connection(store::ClientStore{*state.store_path});
    if (!opened) return opened;
    const std::string pragmas = "PRAGMA busy_timeout = " + std::to_string(kHandOverBusyMs) +
                                "; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;";
    if (auto set = opened->execute(pragmas); !set) return std::move(set).error();
    return opened;
}

// Keeps the item on that connection. One that the write finds broken is opened again and the
// write runs once more on the new one; a write that still fails is left to the runner.
bool keep_on_hand_over_connection(ChatBackendState& state, const store::HandedOver& item) {
    return store::run_on_kept_connection(
               state.hand_over_connection, [&] { return open_hand_over_connection(state); },
               [&](store::Connection& connection) {
                   return store::keep_handed_over_in(connection, item);
               })
        .ok();
}

std::optional<HandOverContext> context_of(ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    if (!state.store_path || !state.access_token || !state.e2ee_store_key) return std::nullopt;
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return std::nullopt;
    return HandOverContext{*state.store_path, *state.access_token, *device_id,
                           *state.e2ee_store_key, clone_qt_thread_handle(backend)};
}

}  // namespace

bool recipients_refused(const Error& error) {
    const std::string& text = error.message();
    return text == multi_device::kPeerAbsentText || text == multi_device::kGroupContradictionText;
}

SealOutcome delivery_failure(const Error& error, std::string text) {
    return recipients_refused(error) ? SealOutcome::never(std::move(text))
                                     : SealOutcome::held(std::move(text));
}

void begin_hand_over_keep() {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    ++shared.keeping;
}

void end_hand_over_keep() { keep_done(); }

void wait_for_hand_over_keeps(std::chrono::milliseconds limit) {
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex);
    shared.keeps_changed.wait_for(lock, limit, [&] { return shared.keeping == 0; });
}

bool is_kept_hand_over(const ChatBackendState& state, const store::MessageRow& row) {
    return std::any_of(
        state.kept_hand_overs.begin(), state.kept_hand_overs.end(),
        [&](const store::HandedOver& item) { return item.client_event_id == row.client_event_id; });
}

void hand_over(ChatBackend& backend, store::HandedOver item) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.store_path) return;
    const std::filesystem::path store_path = *state.store_path;
    // Kept at once, before the window lets go of it: one small write, so that no moment
    // passes in which a killed process would take it along. Behind items still waiting to be
    // kept it waits its turn, so the order holds.
    bool kept = false;
    if (!unkept_waiting(store_path)) kept = keep_on_hand_over_connection(state, item);
    state.awaited_hand_overs.insert(item.client_event_id);
    state.kept_hand_overs.push_back(item);
    request_run(backend, store_path, context_of(backend), !state.session_elsewhere,
                kept ? std::nullopt : std::optional(std::move(item)));
    refresh_views(backend);
}

void show_handed_over(ChatBackend& backend, store::HandedOver item) {
    ChatBackendState& state = backend_state_mut(backend);
    const bool shown = std::any_of(state.kept_hand_overs.begin(), state.kept_hand_overs.end(),
                                   [&](const store::HandedOver& kept) {
                                       return kept.client_event_id == item.client_event_id;
                                   });
    if (shown) return;
    state.awaited_hand_overs.insert(item.client_event_id);
    state.kept_hand_overs.push_back(std::move(item));
    resume_hand_overs(backend);
    refresh_views(backend);
}

void resume_hand_overs(ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    if (!state.store_path) return;
    if (state.kept_hand_overs.empty() && !unkept_waiting(*state.store_path)) return;
    request_run(backend, *state.store_path, context_of(backend), !state.session_elsewhere,
                std::nullopt);
}

}  // namespace quorvel::app
