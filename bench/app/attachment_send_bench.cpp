// Sending a 24 MiB attachment end to end (the file read, sealing, upload, the record queued
// for the peer device and the outbox flush) against the bare sealing of the same bytes plus
// one upload of the ciphertext, both against the loopback test server. Rounds alternate
// between the two; the ratio of the medians is printed (budget <= 1.2).
//
// Run from the source tree (or with QUORVEL_SOURCE_DIR set) so the test server is found.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "backend/sending/file_send.hpp"
#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    constexpr std::size_t kSize = 25165824;
    constexpr int kRounds = 5;
    quorvel::testing::TestServer server;
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    setenv("QUORVEL_SERVER_URL", server.base_url().c_str(), 1);

    auto alice = sync::testing::make_device(server, "Alice", false);
    auto bob = sync::testing::make_device(server, "Bob", false);
    sync::testing::own_sync_cycle(*alice);
    sync::testing::own_sync_cycle(*bob);
    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids = {bob->device_id};
    auto created = quorvel::testing::run_async(api::create_conversation(
        *api::open_server_session(server.base_url(), alice->token), request));
    if (!created) {
        std::fprintf(stderr, "create conversation: %s\n", created.error().full().c_str());
        return 1;
    }
    const Uuid conversation = created->conversation.id;

    const std::filesystem::path file = alice->dir / "large.bin";
    {
        std::vector<char> bytes(kSize);
        for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
        std::ofstream(file, std::ios::binary).write(bytes.data(), kSize);
    }

    std::vector<double> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
        // End to end, as the hand-over runner does it: the file read from its path, sealed,
        // uploaded and queued, then the outbox flushed.
        auto start = std::chrono::steady_clock::now();
        store::HandedOver item;
        item.client_event_id = Uuid::new_v4();
        item.conversation_id = conversation;
        item.created_at_ms = now_unix_ms();
        item.kind = store::HandOverKind::attachment;
        item.file_path = file.string();
        item.file_name = "large.bin";
        item.mime = "application/octet-stream";
        const app::SealOutcome sealed_item = quorvel::testing::run_async(
            app::seal_kept_attachment(alice->device_client(), item, {bob->device_id}));
        if (sealed_item.kind != app::SealOutcome::Kind::stored) {
            std::fprintf(stderr, "send failed: %s\n", sealed_item.text.c_str());
            return 1;
        }
        const app::FlushReport flushed = quorvel::testing::run_async(
            app::flush_once(alice->device_client(), server.base_url(), alice->store.path,
                            alice->token, item.client_event_id, now_unix_ms()));
        ours.push_back(seconds_since(start));
        if (flushed.outcome != app::FlushOutcome::accepted) {
            std::fprintf(stderr, "send failed: %s\n", app::attachment_flush_text(flushed).c_str());
            return 1;
        }

        // Bare: sealing and one upload of the same bytes.
        std::vector<std::uint8_t> plain(kSize);
        std::ifstream(file, std::ios::binary)
            .read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(kSize));
        start = std::chrono::steady_clock::now();
        auto sealed = crypto::encrypt_attachment(plain, conversation, Uuid::new_v4(), "large.bin",
                                                 "application/octet-stream");
        auto uploaded = quorvel::testing::run_async(
            blobs::upload_blob(alice->device_client(), conversation, sealed->ciphertext));
        bare.push_back(seconds_since(start));
        if (!uploaded) {
            std::fprintf(stderr, "upload failed: %s\n", uploaded.error().full().c_str());
            return 1;
        }
        std::printf("round %d: end to end %.3f s, sealing + upload %.3f s\n", round + 1,
                    ours.back(), bare.back());
    }
    std::printf("attachment send end to end / sealing + one upload (budget <= 1.2): %.3f\n",
                median(ours) / median(bare));
    return 0;
}
