/*
 * Loads, saves and refreshes the device session kept in the system's secret store. A refresh runs
 * under one process-wide lock: it reads the store again, sends the stored refresh token to the
 * server, and saves the new session before returning it. Callers that queued behind it then find a
 * different token in the store and take that session without a request of their own.
 */
#include "quorvel/api/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "quorvel/api/server_config.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/secret_store/secret_store.hpp"

namespace quorvel::api {

namespace asio = boost::asio;

Result<void> open_session_store_entry() {
    if (!secret_store::open_secret_service()) return Error("Windows Credential Manager недоступен");
    return {};
}

Result<StoredSession> load_stored_session() {
    if (auto opened = open_session_store_entry(); !opened) return std::move(opened).error();
    secret_store::SecretRead read = secret_store::read_secret(secret_store::kSessionEntry);
    if (read.status != secret_store::SecretReadStatus::found)
        return Error("Сохранённая сессия не найдена");
    return records::read_stored_session_entry(read.value);
}

Result<void> save_stored_session(const StoredSession& session) {
    // The argument order of events matters little here, but the text is complete before the store
    // is opened, so a write always gets a whole session.
    std::string text = json::write(session);
    if (auto opened = open_session_store_entry(); !opened) return std::move(opened).error();
    if (!secret_store::write_secret(secret_store::kSessionEntry, text)) {
        return Error("Не удалось сохранить сессию в системном хранилище");
    }
    return {};
}

namespace {

// One holder at a time across every thread and runtime of the process. A waiter sleeps on a
// timer of its own executor and is woken by a handler posted there, so waiting never blocks a
// thread. Each waiter's executor must be single-threaded (one runtime per worker thread).
class ProcessLock {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(ProcessLock* lock) : lock_(lock) {}
        // The moved-from guard is left with null, so only one guard releases the lock.
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

      private:
        ProcessLock* lock_ = nullptr;
    };

    asio::awaitable<Guard> acquire() {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        {
            // The mutex covers only the flag and the queue and is let go before any suspension;
            // the lock itself is what stays held across co_await.
            std::lock_guard<std::mutex> hold(mutex_);
            if (!held_) {
                held_ = true;
                co_return Guard(this);
            }
            waiter = std::make_shared<Waiter>(ex);
            queue_.push_back(waiter);
        }
        // Should this coroutine be destroyed while queued (its runtime shut down), it leaves
        // the queue, or passes on a hand-over it can no longer take.
        struct Leave {
            ProcessLock* lock;
            std::shared_ptr<Waiter> waiter;
            bool taken = false;
            ~Leave() {
                // Once taken, the lock belongs to the returned Guard, and releasing it here too
                // would let in a second holder.
                if (taken) return;
                std::unique_lock<std::mutex> hold(lock->mutex_);
                if (waiter->granted) {
                    // release() locks the same mutex, which is not recursive, so it must be
                    // unlocked first.
                    hold.unlock();
                    lock->release();
                } else {
                    std::erase(lock->queue_, waiter);
                }
            }
        } leave{this, waiter};
        // The grant is tested before each sleep, so one that came before the timer was armed is
        // not missed. A grant made after the test posts its cancel to this executor, whose single
        // thread runs it only once the coroutine has suspended. A wake-up without a grant just
        // sleeps again.
        while (true) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (waiter->granted) break;
            }
            // The timer is not meant to expire; cancelling it is the wake-up signal.
            waiter->timer.expires_at(asio::steady_timer::time_point::max());
            co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        leave.taken = true;
        co_return Guard(this);
    }

  private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
        asio::any_io_executor executor;
        asio::steady_timer timer;
        bool granted = false;
    };

    // Waiters are served in order of arrival. While one is queued, held_ stays true, so a newcomer
    // cannot slip in ahead of it.
    void release() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        auto next = queue_.front();
        queue_.pop_front();
        next->granted = true;  // the lock passes on without being free in between
        // The cancel is posted because the timer may be touched only on its own executor's thread;
        // the captured pointer keeps the waiter alive until then.
        asio::post(next->executor, [next] { next->timer.cancel(); });
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

ProcessLock& refresh_lock() {
    static ProcessLock lock;
    return lock;
}

Error refresh_failure(const std::string& outermost) {
    return Error("Session refresh failed: " + outermost);
}

}  // namespace

// Returns either a newly exchanged session or the one already stored by another worker. Errors of
// the exchange carry the "Session refresh failed" prefix; those of the store are passed on
// unchanged.
asio::awaitable<Result<StoredSession>> refresh_device_session(StoredSession current,
                                                              std::string base_url,
                                                              RefreshOptions options) {
    if (current.refresh_token.empty()) {
        co_return Error("Session expired and cannot be refreshed");
    }
    // Held until the coroutine ends, across the request and the saving, so the next holder reads
    // the store only after this result was written or given up.
    auto guard = co_await refresh_lock().acquire();

    auto stored = load_stored_session();
    if (!stored) co_return std::move(stored).error();
    // If two workers hold token A and the first stores B, the second gets the lock, sees B instead
    // of A and returns the stored session.
    if (stored->refresh_token != current.refresh_token) {
        // Another worker exchanged this token meanwhile; its result is the session to use.
        co_return std::move(*stored);
    }
    const std::string& token = stored->refresh_token;

    // Checked before the request is built, so the refresh token is not sent to an origin that
    // fails the check.
    if (!is_canonical_https_origin(base_url)) {
        co_return refresh_failure("session server origin must be canonical HTTPS");
    }
    if (token.empty() || token.size() > 4096) {
        co_return refresh_failure("refresh token has invalid length");
    }
    auto http = HttpClient::create(options.timeouts);
    if (!http) co_return refresh_failure(http.error().message());

    HttpRequest request(HttpMethod::post, base_url + "/v2/sessions/refresh");
    request.json_body = records::write_session_refresh_request(token);
    HttpReply reply = co_await http->send(std::move(request));
    if (!reply.head_received()) co_return refresh_failure("refresh device session");
    if (reply.status < 200 || reply.status > 299) {
        co_return refresh_failure("device session refresh rejected");
    }
    // A reply whose body was lost is one that cannot be read as a session.
    if (reply.body_lost()) co_return refresh_failure("decode refreshed device session");
    auto refreshed = json::read<records::RefreshedSession>(reply.body);
    if (!refreshed) co_return refresh_failure("decode refreshed device session");

    StoredSession next = records::stored_session_after_refresh(*refreshed);
    auto save = options.save ? options.save : save_stored_session;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    Result<void> saved = Error("Не удалось сохранить сессию в системном хранилище");
    // At least one save is tried, even when save_attempts is zero or negative, so the initial
    // error above is always overwritten.
    for (int attempt = 0; attempt < std::max(1, options.save_attempts); ++attempt) {
        if (attempt > 0) {
            // The pause grows with each retry: with a delay of 2 seconds, the second attempt waits
            // 2 and the third 4.
            pause.expires_after(options.save_retry_delay * attempt);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        saved = save(next);
        if (saved) break;
    }
    // When the last attempt fails, its error is returned and the new session is not handed out.
    if (!saved) co_return std::move(saved).error();
    co_return next;
}

}  // namespace quorvel::api
