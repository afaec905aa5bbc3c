#pragma once
// The long-running sync loop of one signed-in device: session, trust, identity
// publication, then cycles of outbox flush, page pull, decryption and notifications,
// each followed by a wait for a realtime wake-up or 30 seconds.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/api/realtime.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/api/wakeup.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/sqlite.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::sync {

struct SyncInputs {
    std::string access_token;
    std::string store_path;
    std::string base_url;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    // The window's visibility, written by the GUI thread; true from the start.
    std::shared_ptr<std::atomic<bool>> app_visible;
};

// Where the loop's results go. The app wraps each call into a closure for the GUI thread.
class SyncSink {
  public:
    virtual ~SyncSink() = default;
    // After a cycle. false: the receiver is gone and the loop ends.
    virtual bool apply_sync_progress(bool online, std::string status) = 0;
    virtual void apply_e2ee_ready() = 0;
    virtual void apply_e2ee_failure() = 0;
    virtual void apply_trust_unavailable() = 0;
    virtual void apply_refreshed_session(std::string access_token) = 0;
    virtual void apply_sync_status(std::string status) = 0;
    // A session refreshed before the first cycle: the GUI thread adopts the new token
    // without a restart of the loop.
    virtual void apply_session_token(std::string access_token) = 0;
    // Called on the loop's own thread, only while the window is not visible, once per new
    // item: the notification (spawn_desktop_notification shows it without blocking the
    // loop) and its sound ("message_in" or "call_ring").
    virtual void notify(std::string title, std::string text, bool call_offer) = 0;
    virtual void play_sound(std::string name) = 0;
    // Whose session the loop holds, once the server has said: false when it is another
    // device's (a later activation of this user replaced the stored session), and the loop
    // then ends. By default that is reported as kStatusSessionElsewhere.
    virtual void apply_session_owner(bool this_device);
    // The server could not say whose session the loop holds: the loop waits a cycle and asks
    // again, and sends, pulls and acknowledges nothing meanwhile. By default that is reported
    // like a cycle's status, offline, with kStatusSessionUnchecked. false: the receiver is gone
    // and the loop ends.
    virtual bool apply_session_unchecked();
};

// The services of the trust code the loop calls.
struct SyncServices {
    // Verifies the stored checkpoint, or fetches the chain (creating the genesis on the
    // account's first device). Arguments: the loop's inputs and the token it uses.
    std::function<boost::asio::awaitable<Status>(const SyncInputs&, std::string)> trust_step;
    // Fetches and verifies a conversation's delivery roster.
    outbox::DeliveryRosterFetcher fetch_roster;
    // Asks the server which device the token's session belongs to: that device's id, absent
    // when the server refuses the token, an error when it could not say. Until it has said,
    // the loop uses the session for nothing. Optional: without it the loop does not ask.
    std::function<boost::asio::awaitable<Result<std::optional<Uuid>>>(const SyncInputs&,
                                                                      std::string)>
        session_check;
};

struct SyncOptions {
    std::chrono::milliseconds cycle_wait{30'000};
    std::optional<api::HttpTimeouts> sync_timeouts;  // default: the standard client's
    std::optional<api::HttpTimeouts> core_timeouts;  // default: the long client's
    api::RealtimeOptions realtime;
    bool start_realtime = true;
    std::function<Result<api::StoredSession>()> load_session;  // default: the secret store
    api::RefreshOptions refresh;
    std::function<std::int64_t()> now_ms;  // default: the system clock
};

inline constexpr std::uint32_t kSyncPageLimit = 250;
inline constexpr std::uint32_t kNotificationsPerCycle = 100;
inline constexpr std::int64_t kRefreshMarginMs = 30'000;

// Texts of the status line.
inline constexpr std::string_view kStatusRevoked = "Сессия отозвана";
inline constexpr std::string_view kStatusOffline = "Офлайн · ciphertext остаётся в outbox";
inline constexpr std::string_view kStatusE2eeError = "Получено сообщение с ошибкой E2EE";
inline constexpr std::string_view kStatusIdle = "E2EE-синхронизация активна";
inline constexpr std::string_view kStatusSessionElsewhere =
    "Сессия в системном хранилище принадлежит другому устройству · отправка остановлена";
inline constexpr std::string_view kStatusSessionUnchecked =
    "Не удалось проверить, чья сессия в системном хранилище · отправка и синхронизация ждут";

// Followed by what broke it: the loop's connection to the local database failed in a way
// that broke it (corrupt, not a database, an I/O error) and was opened again.
inline constexpr std::string_view kStatusStoreReopened =
    "Соединение с локальной базой открыто заново после ошибки: ";

// "E2EE sync: отправлено N, получено N, расшифровано N".
std::string sync_counts_status(std::uint64_t sent, std::uint64_t received, std::uint64_t decrypted);
// kStatusStoreReopened followed by the whole chain of `cause`.
std::string store_reopened_status(const Error& cause);

// True when the session's access expiry parses and lies at or before now + 30 s.
bool session_needs_refresh(const api::StoredSession& session, std::int64_t now_ms);

// What a loop knows of the cached events between its cycles, so that a cycle looks only at
// what is new instead of at the whole store. Every event of the decrypted kinds with a
// server sequence at or below the mark has its content stored (decrypted, or recorded as
// undecryptable), except the waiting ones: events a cycle left for a later one (a roster
// that could not be fetched, a batch that did not commit), and events a page stored below
// the mark (the server's order is not the order in which events reach this store: this
// account's own sends are cached when the server accepts them, before older events of
// others arrive). A cycle reads the events above the mark and the waiting ones by their
// sequence. A new loop knows nothing and reads the whole store once.
class PendingEventWatermark {
  public:
    // A page stored an event with this server order.
    void note_stored(std::uint64_t event_order);
    // The events of the decrypted kinds still without content, oldest first, with the
    // highest sequence cached when they were read.
    Result<store::UndecryptedScan> scan(store::Connection& connection) const;
    // After a decryption of what a scan found: `highest_scanned` is the scan's highest
    // sequence, and the events of `left_for_later` (server sequences) still have no
    // content; every other event the scan found has.
    void advance(std::int64_t highest_scanned, std::span<const std::int64_t> left_for_later);

  private:
    std::optional<std::int64_t> through_;
    std::set<std::int64_t> waiting_;
};

// One pull of pages, as a cycle does it: pages of at most 250 events, one stale-cursor
// recovery, acknowledgement of the last page. The number of events stored. Every stored
// page is noted in `pending_events` when given, also when a later page fails.
boost::asio::awaitable<Result<std::uint64_t>> pull_sync_pages(
    const api::ApiClient& client, PendingEventWatermark* pending_events = nullptr);

// Outcome of one decryption pass.
struct DecryptionOutcome {
    std::uint64_t decrypted = 0;      // messages opened and committed
    std::uint64_t undecryptable = 0;  // events recorded as undecryptable
    std::uint64_t deferred = 0;       // events left for a later cycle
    std::optional<Error> failure;     // the first failure that deferred events
};

// Decrypts the cached events without content. An event that cannot be opened is recorded
// as undecryptable so it never holds back later ones; a conversation whose roster cannot be
// fetched is left for the next cycle. Each commit carries the new crypto snapshot.
boost::asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster);
// The connection the loop keeps for its decryption steps.
Result<store::Connection> open_decryption_connection(const std::string& store_path);
// The same on a connection the caller keeps open between steps (outside a transaction).
boost::asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster,
    store::Connection& connection);
// The same for a caller that keeps what it knows of the cached events between steps: only
// the events `pending_events` does not know as done are read, and it learns the outcome.
boost::asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster,
    store::Connection& connection, PendingEventWatermark& pending_events);

// Runs the loop until it ends (see SyncSink); never throws on outside input.
boost::asio::awaitable<void> run_sync_loop(SyncInputs inputs, SyncSink& sink, SyncServices services,
                                           SyncOptions options = {});

}  // namespace quorvel::sync
