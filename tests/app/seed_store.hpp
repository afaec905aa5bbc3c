#pragma once
// Builds a real local store for the window and backend tests, the benchmarks and the demo
// seeding tool: the local account, settings, direct and group conversations and messages of
// every kind the window shows (text, edits, voice notes, attachments, call offers and call
// control, undecryptable and not yet decrypted events, unsent outbox items). Everything is
// written through the store's own operations, as sync and the outbox write it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::test {

// A fixed identifier with `n` in its last bytes and `family` in its first, so that test
// output reads well and tests can name rows without keeping them.
Uuid seed_id(std::uint32_t n, std::uint8_t family = 0xa0);

// Content bodies as peers send them (the records' compact JSON).
Bytes edit_body(const Uuid& target, std::string_view text);
Bytes voice_body(const Uuid& conversation, const Uuid& event, std::uint32_t duration_ms,
                 std::vector<std::uint8_t> waveform);
Bytes attachment_body(const Uuid& conversation, const Uuid& event, std::string_view file_name,
                      std::string_view mime, std::uint64_t size);
Bytes call_offer_body(const Uuid& conversation, const Uuid& call, std::int64_t issued_at_ms,
                      std::int64_t expires_at_ms, std::uint8_t version = 1);
Bytes call_control_body(const Uuid& conversation, const Uuid& call, records::CallAction action);

class StoreSeeder {
  public:
    // Opens (creating when missing) the store at `database_path`, schema and all.
    explicit StoreSeeder(std::filesystem::path database_path);

    const store::ClientStore& store() const { return store_; }

    void account(const Uuid& user_id, const Uuid& device_id, std::string_view display_name);
    void setting(std::string_view key, std::string_view value);

    // Conversations as chat creation stores them. A direct one keeps its peer device.
    void direct(const Uuid& conversation, std::string_view title, const Uuid& own_device,
                const Uuid& peer_device, std::int64_t created_at_ms);
    void group(const Uuid& conversation, std::string_view title, std::vector<Uuid> members,
               std::int64_t created_at_ms);

    // Events of the sync stream. Each takes the next server sequence and is queued until
    // commit(); the returned id names it. `id` chooses the event id (a new one otherwise).
    Uuid event(const Uuid& conversation, const Uuid& sender, std::string_view content_kind,
               Bytes body, std::int64_t at_ms, std::optional<Uuid> id = std::nullopt);
    Uuid text(const Uuid& conversation, const Uuid& sender, std::string_view text,
              std::int64_t at_ms, std::optional<Uuid> id = std::nullopt);
    Uuid edit(const Uuid& conversation, const Uuid& sender, const Uuid& target,
              std::string_view text, std::int64_t at_ms);
    Uuid voice(const Uuid& conversation, const Uuid& sender, std::uint32_t duration_ms,
               std::vector<std::uint8_t> waveform, std::int64_t at_ms);
    Uuid attachment(const Uuid& conversation, const Uuid& sender, std::string_view file_name,
                    std::string_view mime, std::uint64_t size, std::int64_t at_ms);
    Uuid call_offer(const Uuid& conversation, const Uuid& sender, const Uuid& call,
                    std::int64_t issued_at_ms, std::int64_t expires_at_ms, std::int64_t at_ms);
    Uuid call_control(const Uuid& conversation, const Uuid& sender, const Uuid& call,
                      records::CallAction action, std::int64_t at_ms);
    // Recorded by sync as an event it could not decrypt.
    Uuid undecryptable(const Uuid& conversation, const Uuid& sender, std::int64_t at_ms);
    // Stored but not decrypted yet.
    Uuid undecrypted(const Uuid& conversation, const Uuid& sender, std::int64_t at_ms);

    // An own event still waiting in the outbox (written at once, not queued).
    Uuid outbox(const Uuid& conversation, std::string_view content_kind, Bytes body,
                std::int64_t at_ms);
    Uuid outbox_text(const Uuid& conversation, std::string_view text, std::int64_t at_ms);
    // An own text the server refused: set aside in the outbox with the refusal, never sent.
    Uuid refused_text(const Uuid& conversation, std::string_view text, std::int64_t at_ms,
                      std::string_view refusal);

    // Writes the queued events as one sync page, then their decrypted contents in one
    // transaction. Throws std::runtime_error with the store's error on failure.
    void commit();

    // The server sequence the next event gets (1 for a new seeder).
    std::uint64_t next_sequence() const { return next_sequence_; }
    void set_next_sequence(std::uint64_t sequence) { next_sequence_ = sequence; }

  private:
    store::ClientStore store_;
    std::uint64_t next_sequence_ = 1;
    std::vector<store::SyncEvent> events_;
    std::vector<store::DecryptedMessage> contents_;
    std::uint64_t pages_ = 0;
};

// A store with something of everything, for the window and for people to look at:
// `conversations` conversations (every third a group, the rest direct) holding together
// about `messages` messages, each conversation with rows of every kind near its end,
// unread messages in some, and the local account with the settings. Times run up to
// `now_ms`.
struct DemoAccount {
    Uuid user_id;
    Uuid device_id;
    std::string display_name;
};
DemoAccount seed_demo_store(StoreSeeder& seeder, std::uint32_t conversations,
                            std::uint32_t messages, std::int64_t now_ms);

}  // namespace quorvel::test
