// Costs of the encryption layer against the primitives under it, measured in one run:
//   envelope seal+open (both directions, so the ratchet turns) vs raw olm_encrypt +
//   olm_decrypt of the same payload on a bare pair of sessions;
//   attachment sealing of 24 MiB vs raw XChaCha20-Poly1305 of the same bytes.
// The ratios are printed after the table.

#include <benchmark/benchmark.h>
#include <olm/olm.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "olm_support.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/identity.hpp"

using namespace quorvel;
using namespace quorvel::crypto;

namespace {

// Dereferenced without a check, so both literals must stay well-formed UUIDs. The additional data
// in BM_RawXChaCha24MiB spells out the same two ids as text, so a change here has to be repeated
// there.
const Uuid kConversation = *Uuid::parse("c0000000-0000-4000-8000-00000000000c");
const Uuid kEvent = *Uuid::parse("e0000000-0000-4000-8000-00000000000e");

// The bytes carry no terminating zero. Cyrillic letters take two bytes each in UTF-8, so the
// payload is longer than its character count: the first word alone is 6 letters and 12 bytes.
std::vector<std::uint8_t> text_payload() {
    const std::string text =
        "Привет! Встречаемся завтра в 10:00 у входа, возьми ноутбук и зарядку. "
        "Ping me if the plan changes.";
    return {text.begin(), text.end()};
}

// The bundle is filled by position, so this order has to follow the field order of
// DeliveryKeyBundle. Callers build their bundles before the timed loop, which keeps the key
// parsing out of the figures.
trust::DeliveryKeyBundle bundle_of(const E2eeIdentity& identity) {
    auto keys = *parse_local_identity_keys(identity);
    return {identity.device_id, keys.ed25519, keys.curve25519, keys.fallback_key};
}

// One iteration is a full round trip of two messages, one each way, so its time compares with one
// iteration of BM_RawOlmEncryptDecrypt and not with a single message.
void BM_EnvelopeSealOpen(benchmark::State& state) {
    auto a = std::move(*create_device_identity(Uuid::new_v4()));
    auto b = std::move(*create_device_identity(Uuid::new_v4()));
    const auto ab = bundle_of(a), bb = bundle_of(b);
    const auto payload = text_payload();
    // Establish the sessions both ways first.
    auto first = *seal_trusted_device_content(a, bb, kConversation, kEvent, "text", payload);
    (void)*open_trusted_device_envelope(b, ab, first, kConversation, kEvent);
    for (auto _ : state) {
        auto to_b = seal_trusted_device_content(a, bb, kConversation, kEvent, "text", payload);
        auto at_b = open_trusted_device_envelope(b, ab, *to_b, kConversation, kEvent);
        auto to_a = seal_trusted_device_content(b, ab, kConversation, kEvent, "text", payload);
        auto at_a = open_trusted_device_envelope(a, bb, *to_a, kConversation, kEvent);
        if (!at_b.ok() || !at_a.ok()) state.SkipWithError("envelope did not open");
        benchmark::DoNotOptimize(at_a);
    }
}

// A bare libolm session pair, the same payload, the same alternation.
void BM_RawOlmEncryptDecrypt(benchmark::State& state) {
    // libolm draws no randomness of its own: the caller asks for the length, fills a buffer and
    // passes it in, once for the account and once more for the fallback key. Both accounts get a
    // fallback key, though only b's is used.
    auto make_account = [] {
        auto account = detail::new_account_object();
        auto random = *detail::olm_random(olm_create_account_random_length(account.get()));
        olm_create_account(account.get(), random.data(), random.size());
        auto fb =
            *detail::olm_random(olm_account_generate_fallback_key_random_length(account.get()));
        olm_account_generate_fallback_key(account.get(), fb.data(), fb.size());
        return account;
    };
    auto a = make_account();
    auto b = make_account();
    auto b_keys = *detail::read_identity_keys(b.get());
    auto b_fallback = *detail::read_fallback_key(b.get());
    auto a_keys = *detail::read_identity_keys(a.get());
    // a opens the session towards b with b's identity key and with b's fallback key in the place
    // of a one-time key. Both have to be read from b's account first.
    auto sa = detail::new_session_object();
    auto random = *detail::olm_random(olm_create_outbound_session_random_length(sa.get()));
    olm_create_outbound_session(sa.get(), a.get(), b_keys.curve25519.data(),
                                b_keys.curve25519.size(), b_fallback.data(), b_fallback.size(),
                                random.data(), random.size());
    const auto payload = text_payload();
    std::size_t type = 0;
    // The first message of an outbound session is a pre-key message, from which b can build its
    // own side. The type has to travel with the ciphertext, because decryption needs it.
    auto first = *detail::olm_session_encrypt(sa.get(), payload, &type);
    auto sb = detail::new_session_object();
    {
        // libolm overwrites the message buffer while it creates the inbound session, so it works
        // on a copy and the untouched original is decrypted afterwards.
        std::string copy = first;
        olm_create_inbound_session_from(sb.get(), b.get(), a_keys.curve25519.data(),
                                        a_keys.curve25519.size(), copy.data(), copy.size());
    }
    (void)*detail::olm_session_decrypt(sb.get(), type, first);
    // The reply in each round makes the ratchet step on every change of direction. In the first
    // round m1 is still a pre-key message (t1 is 0), since a has received nothing yet; after a
    // decrypts m2, later rounds send ordinary messages (t1 is 1).
    for (auto _ : state) {
        std::size_t t1 = 0, t2 = 0;
        auto m1 = detail::olm_session_encrypt(sa.get(), payload, &t1);
        auto p1 = detail::olm_session_decrypt(sb.get(), t1, *m1);
        auto m2 = detail::olm_session_encrypt(sb.get(), payload, &t2);
        auto p2 = detail::olm_session_decrypt(sa.get(), t2, *m2);
        if (!p1.ok() || !p2.ok()) state.SkipWithError("raw olm failed");
        benchmark::DoNotOptimize(p2);
    }
}

// Equals 25165824 bytes, a number also written out in the additional data of BM_RawXChaCha24MiB;
// the two have to change together.
constexpr std::size_t kAttachment = 24 * 1024 * 1024;

// The file is filled before the loop, so its allocation and first memory access are not timed. The
// sealed result is made and destroyed in each iteration and does count, while the raw benchmarks
// write into one buffer that they reuse.
void BM_AttachmentSeal24MiB(benchmark::State& state) {
    std::vector<std::uint8_t> file(kAttachment, 0x5a);
    for (auto _ : state) {
        auto sealed = encrypt_attachment(file, kConversation, kEvent, "video.mp4", "video/mp4");
        if (!sealed.ok()) state.SkipWithError("sealing failed");
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

void BM_RawXChaCha24MiB(benchmark::State& state) {
    std::vector<std::uint8_t> file(kAttachment, 0x5a);
    // The extra 16 bytes hold the Poly1305 tag that the combined mode appends to the ciphertext.
    std::vector<std::uint8_t> out(kAttachment + 16);
    unsigned char key[32], nonce[24];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    // Gives the raw cipher additional data to authenticate: both ids, the name, the type and the
    // size. It is covered by the tag but not encrypted, so the output stays 16 bytes longer than
    // the file.
    const std::string aad =
        "[1,\"c0000000-0000-4000-8000-00000000000c\",\"e0000000-0000-4000-8000-"
        "00000000000e\",\"video.mp4\",\"video/mp4\",25165824]";
    for (auto _ : state) {
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            out.data(), &n, file.data(), file.size(),
            reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

// OpenSSL's SHA-256 alone over the sealed size: the digest every sealed blob carries, so the
// least that sealing can cost when the cipher runs beside it.
void BM_OpenSslSha256_24MiB(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(kAttachment + 16, 0x5a);
    unsigned char digest[32];
    for (auto _ : state) {
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    // Counts the 24 MiB of plaintext and not the 16 tag bytes that are hashed as well, so the rate
    // has the same base as the sealing benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

// The baseline plus the SHA-256 digest of the ciphertext that every sealed blob
// carries: the floor for any implementation of the record.
void BM_RawXChachaPlusSha256_24MiB(benchmark::State& state) {
    std::vector<std::uint8_t> file(kAttachment, 0x5a);
    std::vector<std::uint8_t> out(kAttachment + 16);
    unsigned char key[32], nonce[24], digest[32];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    for (auto _ : state) {
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, file.data(), file.size(),
                                                   nullptr, 0, nullptr, nonce, key);
        // Hashes n bytes, ciphertext and tag together, and only after the encryption has finished,
        // so the costs of the two passes add up. This is libsodium's SHA-256, while
        // BM_OpenSslSha256_24MiB times OpenSSL's.
        crypto_hash_sha256(digest, out.data(), n);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

// Paired measurement: each iteration times both sides back to back, so load from
// other processes hits both alike. The counter "ratio" is ours / baseline in time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same setup as in BM_RawOlmEncryptDecrypt, held in an object so that a paired benchmark can
// run single rounds. After the constructor b has already decrypted a's first message, so either
// side can send.
struct RawOlmPair {
    OlmAccountPtr a, b;
    OlmSessionPtr sa, sb;
    RawOlmPair(const std::vector<std::uint8_t>& payload) {
        auto make_account = [] {
            auto account = detail::new_account_object();
            auto random = *detail::olm_random(olm_create_account_random_length(account.get()));
            olm_create_account(account.get(), random.data(), random.size());
            auto fb =
                *detail::olm_random(olm_account_generate_fallback_key_random_length(account.get()));
            olm_account_generate_fallback_key(account.get(), fb.data(), fb.size());
            return account;
        };
        a = make_account();
        b = make_account();
        auto b_keys = *detail::read_identity_keys(b.get());
        auto b_fallback = *detail::read_fallback_key(b.get());
        auto a_keys = *detail::read_identity_keys(a.get());
        sa = detail::new_session_object();
        auto random = *detail::olm_random(olm_create_outbound_session_random_length(sa.get()));
        olm_create_outbound_session(sa.get(), a.get(), b_keys.curve25519.data(),
                                    b_keys.curve25519.size(), b_fallback.data(), b_fallback.size(),
                                    random.data(), random.size());
        std::size_t type = 0;
        auto first = *detail::olm_session_encrypt(sa.get(), payload, &type);
        sb = detail::new_session_object();
        std::string copy = first;
        olm_create_inbound_session_from(sb.get(), b.get(), a_keys.curve25519.data(),
                                        a_keys.curve25519.size(), copy.data(), copy.size());
        (void)*detail::olm_session_decrypt(sb.get(), type, first);
    }
    // The bare counterpart of one envelope round trip: a to b, then b to a. False means that at
    // least one of the two messages did not decrypt.
    bool round(const std::vector<std::uint8_t>& payload) {
        std::size_t t1 = 0, t2 = 0;
        auto m1 = detail::olm_session_encrypt(sa.get(), payload, &t1);
        auto p1 = detail::olm_session_decrypt(sb.get(), t1, *m1);
        auto m2 = detail::olm_session_encrypt(sb.get(), payload, &t2);
        auto p2 = detail::olm_session_decrypt(sa.get(), t2, *m2);
        return p1.ok() && p2.ok();
    }
};

// The time the library reports here covers both sides together; only the counter compares them.
// Sessions on both sides are set up before the loop, so neither sum includes key agreement for a
// new session.
void BM_PairedEnvelopeVsRawOlm(benchmark::State& state) {
    const auto payload = text_payload();
    auto a = std::move(*create_device_identity(Uuid::new_v4()));
    auto b = std::move(*create_device_identity(Uuid::new_v4()));
    const auto ab = bundle_of(a), bb = bundle_of(b);
    auto first = *seal_trusted_device_content(a, bb, kConversation, kEvent, "text", payload);
    (void)*open_trusted_device_envelope(b, ab, first, kConversation, kEvent);
    RawOlmPair raw(payload);
    double ours = 0, base = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!raw.round(payload)) state.SkipWithError("raw olm failed");
        base += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        auto to_b = seal_trusted_device_content(a, bb, kConversation, kEvent, "text", payload);
        auto at_b = open_trusted_device_envelope(b, ab, *to_b, kConversation, kEvent);
        auto to_a = seal_trusted_device_content(b, ab, kConversation, kEvent, "text", payload);
        auto at_a = open_trusted_device_envelope(a, bb, *to_a, kConversation, kEvent);
        ours += seconds_since(t0);
        if (!at_b.ok() || !at_a.ok()) state.SkipWithError("envelope did not open");
    }
    // A quotient of the summed times, not a mean of the quotients per round, so one disturbed
    // round weighs little. With 1.2 s of ours against 1.0 s of raw olm it is 1.2, and higher means
    // slower.
    state.counters["ratio"] = ours / base;
}

// The raw side has neither additional data nor a digest, so all such work in sealing counts
// against it. The quotient is the other way up from the envelope's: 20 ms raw against 25 ms
// sealing gives 0.8, and lower means slower.
void BM_PairedAttachmentVsRawXChaCha(benchmark::State& state) {
    std::vector<std::uint8_t> file(kAttachment, 0x5a);
    std::vector<std::uint8_t> out(kAttachment + 16);
    unsigned char key[32], nonce[24];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    double ours = 0, base = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, file.data(), file.size(),
                                                   nullptr, 0, nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
        base += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        auto sealed = encrypt_attachment(file, kConversation, kEvent, "video.mp4", "video/mp4");
        ours += seconds_since(t0);
        if (!sealed.ok()) state.SkipWithError("sealing failed");
    }
    // Throughput ratio: baseline time / our time.
    state.counters["ratio"] = base / ours;
}

// Collects times while the library reports its runs and prints the quotients at the end, because
// the two sides of a quotient are separate benchmarks.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.iterations > 0) {
                // The time per iteration is in the unit the benchmark was registered with, so both
                // sides of a quotient need the same unit. A later run with the same name replaces
                // the earlier value.
                per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
                auto ratio = run.counters.find("ratio");
                if (ratio != run.counters.end())
                    paired_[run.benchmark_name()] = ratio->second.value;
            }
        }
        // The base class prints the table; without this call only the quotients would appear.
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The names are looked up as text and have to match the registered functions exactly,
        // otherwise the line is left out without a message.
        ratio("envelope seal+open / raw olm encrypt+decrypt (budget <= 1.25)",
              "BM_EnvelopeSealOpen", "BM_RawOlmEncryptDecrypt", false);
        ratio("attachment sealing throughput / raw XChaCha20-Poly1305 (budget >= 0.8)",
              "BM_AttachmentSeal24MiB", "BM_RawXChaCha24MiB", true);
        ratio("attachment sealing throughput / raw XChaCha20-Poly1305 + SHA-256",
              "BM_AttachmentSeal24MiB", "BM_RawXChachaPlusSha256_24MiB", true);
        ratio("attachment sealing throughput / OpenSSL SHA-256 alone (budget >= 0.9)",
              "BM_AttachmentSeal24MiB", "BM_OpenSslSha256_24MiB", true);
        // The map sorts by name, so the attachment pair comes before the envelope pair, whatever
        // the order of registration.
        for (const auto& [name, value] : paired_) {
            std::printf("paired %s: %.3f\n", name.c_str(), value);
        }
    }

  private:
    // The stored values are times, so a throughput quotient is turned over. With 30 ms for ours
    // and 24 ms for the base, the throughput form gives 0.8 and the time form 1.25.
    void ratio(const char* label, const std::string& ours, const std::string& base,
               bool throughput) {
        auto a = per_iteration_.find(ours), b = per_iteration_.find(base);
        // A benchmark that did not run, for example because of a command-line filter, has no
        // entry, and its quotients are skipped. The last test also keeps the throughput form from
        // dividing by zero.
        if (a == per_iteration_.end() || b == per_iteration_.end() || a->second <= 0) return;
        const double r = throughput ? b->second / a->second : a->second / b->second;
        std::printf("%s: %.3f\n", label, r);
    }
    std::map<std::string, double> per_iteration_;
    std::map<std::string, double> paired_;
};

}  // namespace

BENCHMARK(BM_EnvelopeSealOpen);
BENCHMARK(BM_RawOlmEncryptDecrypt);
// The four attachment benchmarks that feed the quotients share the millisecond unit; changing it
// on one of them alone would put its quotients off by the factor between the units.
BENCHMARK(BM_AttachmentSeal24MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawXChaCha24MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawXChachaPlusSha256_24MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha256_24MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedEnvelopeVsRawOlm);
BENCHMARK(BM_PairedAttachmentVsRawXChaCha)->Unit(benchmark::kMillisecond);

// Initialize takes the library's own flags out of argv before anything runs. The budgets appear
// only in the printed labels: the exit status is 0 whatever the quotients are.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
