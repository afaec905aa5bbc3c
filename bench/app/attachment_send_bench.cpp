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

#include "backend/attachments/attachments_internal.hpp"
#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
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
        // End to end, as the worker does it.
        auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> bytes(kSize);
        std::ifstream(file, std::ios::binary)
            .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kSize));
        app::SendAttachmentInputs inputs{
            file,         "large.bin",      "application/octet-stream", {bob->device_id},
            conversation, alice->device_id, alice->store.path,          alice->token,
            alice->key};
        auto result =
            quorvel::testing::run_async(app::send_attachment_task(inputs, std::move(bytes)));
        ours.push_back(seconds_since(start));
        if (result) {
            std::fprintf(stderr, "send failed: %s\n", result->c_str());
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
