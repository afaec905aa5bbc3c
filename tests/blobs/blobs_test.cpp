// Blob upload retries, voice-note download and key-bundle publication against the
// loopback test server.

#include <gtest/gtest.h>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"

namespace quorvel::blobs::testing {
using namespace quorvel::sync::testing;
namespace {

using quorvel::testing::run_async;

// Runs each test against the suite's loopback server. The server keeps injected rules and a log of
// requests, and the tests count entries in that log, so both are emptied before each test.
class BlobsTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("clear_injections");
        server().control("clear_requests");
    }
    // Makes the server answer requests for the path as the rule says. The rule is taken by value
    // because the path is added to it before it is sent. Without "times" a rule is expected to
    // serve one request, after which the real handler answers again.
    static void inject(const std::string& path, bj::object rule) {
        rule["path"] = path;
        server().control("inject", std::move(rule));
    }
};

// The wait is 500 ms doubled once per earlier attempt: index 4 gives 8000, and index 5 would give
// 16000 but is held at 10000, as are all later ones here.
TEST_F(BlobsTest, RetryDelaysDoubleUpToTenSeconds) {
    const std::vector<int> expected{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(blob_retry_delay(i).count(), expected[i]) << i;
}

TEST_F(BlobsTest, UploadSucceedsAfterTwoServiceUnavailableAnswers) {
    auto device = make_device(server(), "Uploader", false);
    // Two refusals and then the real handler, so exactly three requests must be logged.
    inject("/v1/blobs", {{"status", 503}, {"body", "{}"}, {"times", 2}});
    const std::vector<std::uint8_t> blob(70'000, 0x5a);
    auto uploaded = run_async(upload_blob(device->client(), Uuid::new_v4(), blob));
    ASSERT_TRUE(uploaded) << uploaded.error().full();
    EXPECT_EQ(uploaded->ciphertext_size, blob.size());
    auto requests = server().requests("/v1/blobs");
    ASSERT_EQ(requests.size(), 3u);
    // The waits between the attempts are at least the back-off (no upper bound asserted).
    EXPECT_GE(requests[1].at("time_ms").as_int64() - requests[0].at("time_ms").as_int64(), 450);
    // The first two waits are nominally 500 and 1000 ms; each bound sits 50 ms lower to allow for
    // the timing of the server's stamps.
    EXPECT_GE(requests[2].at("time_ms").as_int64() - requests[1].at("time_ms").as_int64(), 950);
    // Ask the server what it holds, so that the check does not rest on the uploader's own report.
    auto stored = server().control("blob", {{"blob_id", uploaded->blob_id.to_string()}});
    EXPECT_EQ(stored.at("size").as_int64(), 70'000);
}

// A client error, or a success status whose body can't be read, must end the upload after one
// request. Sending again after a 201 could store the blob twice.
TEST_F(BlobsTest, UploadFailuresThatAreNotRetried) {
    auto device = make_device(server(), "Uploader", false);
    struct Case {
        bj::object rule;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"status", 400}, {"body", "{}"}}, "HTTP status client error (400 Bad Request)"},
        {{{"status", 201}, {"body", "not json"}}, "decode blob upload response"},
        // The server took the blob and its answer was lost on the way: not sent again.
        {{{"status", 201}, {"cut_body", true}}, "decode blob upload response"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the count of one below belongs to this upload alone.
        server().control("clear_requests");
        // The rule covers a single answer, so a mistaken retry would reach the real handler and
        // show up as a success or a second request.
        inject("/v1/blobs", c.rule);
        auto uploaded =
            run_async(upload_blob(device->client(), Uuid::new_v4(), std::vector<std::uint8_t>{1}));
        ASSERT_FALSE(uploaded) << c.error;
        EXPECT_EQ(uploaded.error().message(), c.error);
        EXPECT_EQ(server().requests("/v1/blobs").size(), 1u);
    }
}

// Follows a note through the whole path: encrypt, upload, build the metadata around the blob id,
// then download and decrypt from that metadata. The ids given to encryption must be given again on
// download.
TEST_F(BlobsTest, VoiceNoteRoundTripAndRefusals) {
    auto device = make_device(server(), "Voice", false);
    const Uuid conversation = Uuid::new_v4();
    const Uuid event = Uuid::new_v4();
    std::vector<std::uint8_t> wav(44 + 3200, 0);
    const char header[] = "RIFF";
    // Copies four characters and leaves out the literal's closing NUL; the other bytes of the
    // buffer stay zero.
    std::copy(header, header + 4, wav.begin());
    auto sealed = crypto::encrypt_voice_note(wav, conversation, event, 1000);
    ASSERT_TRUE(sealed) << sealed.error().full();
    // Copied out because the sealed note is moved into prepare_voice_note below, which can run
    // only once the upload has returned the blob id.
    auto ciphertext = sealed->ciphertext;
    auto uploaded = run_async(upload_blob(device->client(), conversation, ciphertext));
    ASSERT_TRUE(uploaded);
    auto content = crypto::prepare_voice_note(std::move(*sealed), uploaded->blob_id);
    const std::string content_json = json::write(content);

    auto audio =
        run_async(download_voice_note(device->client(), content_json, conversation, event));
    ASSERT_TRUE(audio) << audio.error().full();
    EXPECT_EQ(*audio, wav);

    // Same metadata and blob, but a fresh event id: a note must not open under an event it was not
    // sealed for.
    auto wrong_event = run_async(
        download_voice_note(device->client(), content_json, conversation, Uuid::new_v4()));
    EXPECT_FALSE(wrong_event);
    // A lone brace is cut-off JSON, so this must fail while the metadata is decoded.
    auto garbage = run_async(download_voice_note(device->client(), "{", conversation, event));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "decode E2EE voice-note metadata");
}

TEST_F(BlobsTest, BlobAboveTheAttachmentCapIsNotDownloaded) {
    auto device = make_device(server(), "Voice", false);
    // One byte over the limit, the smallest size that must be refused.
    const std::vector<std::uint8_t> huge(api::kBlobDownloadLimit + 1, 0x41);
    // Puts the blob on the server through its control channel, so the test does not depend on
    // upload_blob accepting this size.
    auto put = server().control("put_blob", {{"base64", encode_base64_padded(huge)}});
    const std::string blob_id(put.at("blob_id").as_string());
    // Only the version and ids are filled in. The ids match the arguments passed to the download,
    // so a mismatch between them can't be what refuses it.
    records::VoiceNoteContent content;
    content.version = 1;
    content.blob_id = *Uuid::parse(blob_id);
    content.conversation_id = Uuid::new_v4();
    content.client_event_id = Uuid::new_v4();
    auto result = run_async(download_voice_note(device->client(), json::write(content),
                                                content.conversation_id, content.client_event_id));
    ASSERT_FALSE(result);
    // Searches the full chain, since the size error may sit beneath outer context.
    EXPECT_NE(result.error().full().find("size limit"), std::string::npos) << result.error().full();
}

// Publishing is governed by a stored marker: exactly "1" means done. The request log is not
// cleared between the steps, so the counts 1, 1, 2 are running totals.
TEST_F(BlobsTest, IdentityIsCreatedAndPublishedOnce) {
    auto device = make_device(server(), "Publisher", false);
    const auto client = device->device_client();
    const std::string keys_path = "/v1/devices/" + device->device_id.to_string() + "/keys";

    ASSERT_TRUE(run_async(ensure_e2ee_identity_published(client)));
    auto puts = server().requests(keys_path);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(*store::get_client_metadata(device->store, "e2ee_identity_published"), "1");
    // The uploaded bytes are the stored identity's bundle.
    auto identity = crypto_state::load_e2ee_identity(device->store, crypto::PickleKey(device->key));
    ASSERT_TRUE(identity);
    auto bundle = crypto::encode_public_key_bundle(*identity);
    ASSERT_TRUE(bundle);
    auto body = bj::parse(std::string(puts[0].at("body").as_string()));
    std::string uploaded;
    // The bundle travels as a JSON array with one number per byte; it is rebuilt into a string to
    // compare with the encoded identity.
    for (const auto& b : body.at("key_bundle").as_array()) {
        uploaded.push_back(static_cast<char>(b.as_int64()));
    }
    EXPECT_EQ(uploaded, *bundle);

    // Marker "1": nothing is sent. Any other value: published again, then "1".
    ASSERT_TRUE(run_async(ensure_e2ee_identity_published(client)));
    EXPECT_EQ(server().requests(keys_path).size(), 1u);
    // "true" looks like a set marker but is not "1", so it must lead to another publication.
    ASSERT_TRUE(store::set_client_metadata(device->store, "e2ee_identity_published", "true"));
    ASSERT_TRUE(run_async(ensure_e2ee_identity_published(client)));
    EXPECT_EQ(server().requests(keys_path).size(), 2u);
    EXPECT_EQ(*store::get_client_metadata(device->store, "e2ee_identity_published"), "1");
}

// The identity is stored before it is sent, and the marker is written only after success. A failed
// run therefore leaves something to resume from, and the retry must not create new keys.
TEST_F(BlobsTest, FailedPublicationKeepsTheIdentityUnpublished) {
    auto device = make_device(server(), "Publisher", false);
    const std::string keys_path = "/v1/devices/" + device->device_id.to_string() + "/keys";
    inject(keys_path, {{"status", 500}, {"body", "{}"}});
    EXPECT_FALSE(run_async(ensure_e2ee_identity_published(device->device_client())));
    auto snapshot = store::load_crypto_snapshot(device->store);
    // The outer test says that the load worked, the inner one that a snapshot exists.
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_FALSE(*store::get_client_metadata(device->store, "e2ee_identity_published"));
    // The next run publishes the same identity.
    ASSERT_TRUE(run_async(ensure_e2ee_identity_published(device->device_client())));
    auto again = store::load_crypto_snapshot(device->store);
    // Both wrappers are opened so that the snapshot contents are compared: equal contents mean the
    // identity was reused.
    EXPECT_EQ(**again, **snapshot);
    // The injected 500 is logged too, so the failed and the successful attempt make two.
    EXPECT_EQ(server().requests(keys_path).size(), 2u);
}

TEST_F(BlobsTest, IdentityOfAnotherDeviceIsRefusedAndNotPublished) {
    auto device = make_device(server(), "Publisher", false);
    auto client = device->device_client();
    // Plants an identity made for a random device id before the first publication, so the call
    // finds an existing one that does not match this device.
    ASSERT_TRUE(crypto_state::ensure_e2ee_identity(device->store, crypto::PickleKey(device->key),
                                                   Uuid::new_v4()));
    auto result = run_async(ensure_e2ee_identity_published(client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "stored E2EE identity belongs to another device");
    // The owner check must come before any network traffic, so no request for the keys path may be
    // logged.
    EXPECT_TRUE(
        server().requests("/v1/devices/" + device->device_id.to_string() + "/keys").empty());
}

}  // namespace
}  // namespace quorvel::blobs::testing
