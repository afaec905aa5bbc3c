// Noise_XX_25519_ChaChaPoly_SHA256: the published vectors of flynn/noise (Debian's
// golang-github-flynn-noise-dev), handshakes with dissononce (an independent Python
// implementation) in both roles, and the refusals of the state machine.

#include "quorvel/crypto/noise.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "python_peer.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using testing::from_hex;
using testing::PythonPeer;
using testing::text_member;
using testing::to_hex;

// Checks the Noise state machine in three ways: byte for byte against published vectors, live
// against a Python peer in either role, and by driving pairs of local sides into refusals. A
// handshake is three messages written in turn, initiator first, after which each side is consumed
// to give a transport with one key per direction. The vectors need fixed ephemeral keys to be
// repeatable; the other tests use random static keys and compare plaintexts, hashes or error
// texts. If the vector file cannot be opened, the parser returns an empty list and the count check
// fails with this path.
constexpr char kVectors[] = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

// The keys and values are kept as the text of the file, still in hex; a vector's messages stand in
// the order in which they are sent.
struct Vector {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> messages;  // payload, ciphertext
};

// Reads key=value lines, where a handshake line opens a new vector and the lines after it belong
// to that vector. Each line is split at its first equals sign, and lines without one are skipped.
std::vector<Vector> xx_vectors() {
    std::ifstream in(kVectors);
    std::vector<Vector> all;
    std::string line;
    std::string pending_payload;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "handshake") all.emplace_back();
        // Anything before the first handshake line has no vector to go to, and back() on an empty
        // list would be undefined.
        if (all.empty()) continue;
        if (key.rfind("msg_", 0) == 0) {
            if (key.ends_with("_payload")) {
                // The payload is held until the ciphertext line of the same message comes, so the
                // file must list the payload first.
                pending_payload = value;
            } else {
                all.back().messages.emplace_back(pending_payload, value);
            }
        } else {
            all.back().fields[key] = value;
        }
    }
    std::vector<Vector> xx;
    for (auto& v : all) {
        // Filtering waits until the whole file is read. The name is compared in full, so variants
        // with another cipher, hash or pattern drop out.
        if (v.fields["handshake"] == kNoiseProtocolName) xx.push_back(std::move(v));
    }
    return xx;
}

// The copy runs over the decoded input, so hex may hold at most 64 digits; a shorter value leaves
// zeros at the end.
std::array<std::uint8_t, 32> key32(const std::string& hex) {
    auto bytes = from_hex(hex);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Throws when creation is refused, which fails the test at its cause. Only the vector test passes
// e; the others leave it empty.
NoiseHandshake make(NoiseRole role, ByteView prologue, const std::array<std::uint8_t, 32>& s,
                    ByteView e = {}) {
    auto protocol = parse_noise_protocol(kNoiseProtocolName);
    auto hs = NoiseHandshake::create(*protocol, role, prologue, s, e);
    if (!hs) throw std::runtime_error(hs.error().full());
    return std::move(*hs);
}

// X25519 accepts any 32 bytes as a private key, so random bytes need no further check.
std::array<std::uint8_t, 32> random_key() {
    std::array<std::uint8_t, 32> k{};
    randombytes_buf(k.data(), k.size());
    return k;
}

TEST(NoiseVectors, XxWithAndWithoutPrologueIncludingTransport) {
    const auto vectors = xx_vectors();
    ASSERT_EQ(vectors.size(), 4u) << "expected four XX vectors in " << kVectors;
    int with_prologue = 0;
    // Copied, not referenced: looking up a field with [] may insert an empty one, which a const
    // map does not allow. A vector without a prologue line thus reads as an empty prologue.
    for (auto v : vectors) {
        const auto prologue = from_hex(v.fields["prologue"]);
        with_prologue += !prologue.empty();
        SCOPED_TRACE("prologue=" + v.fields["prologue"]);
        const auto ei = from_hex(v.fields["gen_init_ephemeral"]);
        const auto er = from_hex(v.fields["gen_resp_ephemeral"]);
        auto initiator = make(NoiseRole::initiator, prologue, key32(v.fields["init_static"]), ei);
        auto responder = make(NoiseRole::responder, prologue, key32(v.fields["resp_static"]), er);
        // Three handshake messages and two transport messages; the loops below index up to 4 and
        // rely on this count.
        ASSERT_EQ(v.messages.size(), 5u);
        for (int i = 0; i < 3; ++i) {
            // Message 0 goes from the initiator, 1 from the responder and 2 from the initiator
            // again.
            auto& writer = i % 2 == 0 ? initiator : responder;
            auto& reader = i % 2 == 0 ? responder : initiator;
            const auto payload = from_hex(v.messages[i].first);
            auto message = writer.write_message(payload);
            ASSERT_TRUE(message.ok()) << message.error().full();
            // Comparing the bytes sent, not only the payload read back, catches an error that both
            // local sides share and that would cancel out between them.
            EXPECT_EQ(to_hex(*message), v.messages[i].second) << "message " << i;
            auto read = reader.read_message(*message);
            ASSERT_TRUE(read.ok()) << read.error().full();
            EXPECT_EQ(*read, payload);
        }
        EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
        EXPECT_EQ(*initiator.remote_static(), responder.local_static());
        EXPECT_EQ(*responder.remote_static(), initiator.local_static());
        // Turning a side into a transport consumes it, so the hash and the static keys are
        // compared before this.
        auto ti = std::move(initiator).into_transport();
        auto tr = std::move(responder).into_transport();
        ASSERT_TRUE(ti.ok() && tr.ok());
        // Message 3 goes from the initiator, message 4 back.
        for (int i = 3; i < 5; ++i) {
            auto& sender = i == 3 ? *ti : *tr;
            auto& receiver = i == 3 ? *tr : *ti;
            const auto payload = from_hex(v.messages[i].first);
            auto ct = sender.encrypt(payload);
            ASSERT_TRUE(ct.ok());
            EXPECT_EQ(to_hex(*ct), v.messages[i].second) << "transport message " << i;
            auto pt = receiver.decrypt(*ct);
            ASSERT_TRUE(pt.ok()) << pt.error().full();
            EXPECT_EQ(*pt, payload);
        }
    }
    // Of the four vectors two must carry a prologue; without this count, a parser that lost the
    // field would be harder to tell from a faulty handshake.
    EXPECT_EQ(with_prologue, 2);
}

// One handshake with dissononce; `we_initiate` picks our role. Payloads ride on every
// message, then transport messages go both ways several times.
void handshake_with_dissononce(bool we_initiate) {
    // A new process per handshake keeps the peer's state apart. The function returns void because
    // the ASSERT macros leave it with a plain return.
    PythonPeer peer("noise_peer.py");
    const auto prologue = testing::bytes_of("quorvel interop prologue");
    const auto our_static = random_key();
    auto ours =
        make(we_initiate ? NoiseRole::initiator : NoiseRole::responder, prologue, our_static);
    // The peer takes the opposite role and reports its static public key now, to be compared with
    // what the handshake delivers.
    auto init = peer.call(std::string(R"({"op":"init","role":")") +
                          (we_initiate ? "responder" : "initiator") + R"(","prologue":")" +
                          to_hex(prologue) + "\"}");
    ASSERT_EQ(text_member(init, "error"), "");

    for (int i = 0; i < 3; ++i) {
        // Even messages belong to the initiator. As responder, we_initiate is false: message 0
        // gives true == false, so we read; message 1 gives false == false, so we write; message 2
        // is read again.
        const bool we_write = (i % 2 == 0) == we_initiate;
        const auto payload = testing::bytes_of("payload " + std::to_string(i));
        if (we_write) {
            auto message = ours.write_message(payload);
            ASSERT_TRUE(message.ok()) << message.error().full();
            auto answer = peer.call(R"({"op":"read","message":")" + to_hex(*message) + "\"}");
            ASSERT_EQ(text_member(answer, "error"), "");
            EXPECT_EQ(text_member(answer, "payload"), to_hex(payload));
        } else {
            auto answer = peer.call(R"({"op":"write","payload":")" + to_hex(payload) + "\"}");
            ASSERT_EQ(text_member(answer, "error"), "");
            auto read = ours.read_message(from_hex(text_member(answer, "message")));
            ASSERT_TRUE(read.ok()) << read.error().full();
            EXPECT_EQ(*read, payload);
        }
    }
    ASSERT_TRUE(ours.is_finished());
    auto theirs = peer.call(R"({"op":"hash"})");
    // Taken before the split below, which consumes the handshake. Equal hashes mean that both
    // implementations mixed in the same prologue, keys and ciphertexts.
    const auto our_hash = ours.handshake_hash();
    EXPECT_EQ(text_member(theirs, "hash"), to_hex({our_hash.begin(), our_hash.end()}));
    const auto our_public = ours.local_static();
    EXPECT_EQ(text_member(theirs, "remote_static"), to_hex({our_public.begin(), our_public.end()}));
    EXPECT_EQ(text_member(init, "static_public"), to_hex([&] {
                  // One local copy supplies both iterators, so begin and end belong to the same
                  // array.
                  auto rs = *ours.remote_static();
                  return std::vector<std::uint8_t>(rs.begin(), rs.end());
              }()));

    auto transport = std::move(ours).into_transport();
    ASSERT_TRUE(transport.ok());
    // Several rounds are needed to see the nonces move: the first message of each direction would
    // open even if the counter stood still.
    for (int round = 0; round < 3; ++round) {
        const auto out = testing::bytes_of("to python " + std::to_string(round));
        auto ct = transport->encrypt(out);
        ASSERT_TRUE(ct.ok());
        auto opened = peer.call(R"({"op":"decrypt","ciphertext":")" + to_hex(*ct) + "\"}");
        EXPECT_EQ(text_member(opened, "plaintext"), to_hex(out)) << text_member(opened, "error");

        const auto in = testing::bytes_of("from python " + std::to_string(round));
        auto sealed = peer.call(R"({"op":"encrypt","plaintext":")" + to_hex(in) + "\"}");
        auto pt = transport->decrypt(from_hex(text_member(sealed, "ciphertext")));
        ASSERT_TRUE(pt.ok()) << pt.error().full();
        EXPECT_EQ(*pt, in);
    }
}

TEST(NoiseInterop, WeInitiateWithDissononce) { handshake_with_dissononce(true); }
TEST(NoiseInterop, DissononceInitiates) { handshake_with_dissononce(false); }

TEST(NoiseInterop, DifferentProloguesDoNotAgree) {
    PythonPeer peer("noise_peer.py");
    auto ours = make(NoiseRole::initiator, testing::bytes_of("one"), random_key());
    peer.call(R"({"op":"init","role":"responder","prologue":")" + to_hex(testing::bytes_of("two")) +
              "\"}");
    auto m1 = ours.write_message({});
    // The peer reads message 1 in spite of its other prologue, as nothing in it is encrypted or
    // tagged.
    peer.call(R"({"op":"read","message":")" + to_hex(*m1) + "\"}");
    auto m2 = peer.call(R"({"op":"write","payload":""})");
    // Message 2 is the first with a tag, and the tag covers the handshake hash, which began from
    // different prologues. The text is the same as for a damaged message, so the caller cannot
    // tell the two apart.
    auto read = ours.read_message(from_hex(text_member(m2, "message")));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Noise message decryption failed");
}

TEST(NoiseProtocolName, OnlyTheOneSuiteIsAccepted) {
    EXPECT_TRUE(parse_noise_protocol("Noise_XX_25519_ChaChaPoly_SHA256").ok());
    // Another cipher, another pattern, the right name in lower case and an empty name: the match
    // is exact, with no folding of case.
    for (const char* name : {"Noise_XX_25519_AESGCM_SHA256", "Noise_IK_25519_ChaChaPoly_SHA256",
                             "noise_xx_25519_chachapoly_sha256", ""}) {
        auto p = parse_noise_protocol(name);
        ASSERT_FALSE(p.ok()) << name;
        EXPECT_EQ(p.error().message(), "unsupported Noise protocol name");
    }
}

// Two fresh sides with message 1 and message 2 already exchanged (or not).
struct Pair {
    // Building a pair sends nothing. Both sides stand before message 1 with an empty prologue and
    // random static keys, and each test moves them on from there.
    NoiseHandshake initiator = make(NoiseRole::initiator, {}, random_key());
    NoiseHandshake responder = make(NoiseRole::responder, {}, random_key());
};

TEST(NoiseHandshakeState, RefusesMalformedAndOutOfTurnMessages) {
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* text;
    };
    // Generic because the cases return different result types, from message bytes to a transport.
    auto error_text = [](const auto& r) {
        return r.ok() ? std::string("(ok)") : r.error().message();
    };
    // The lambdas run only in the loop at the end and each builds its own Pair, so a handshake
    // that one case ruins cannot affect the next. They hold error_text by reference, which must
    // therefore outlive the table.
    const std::vector<Case> cases = {
        {"responder writes first",
         [&] {
             Pair p;
             return error_text(p.responder.write_message({}));
         },
         "Noise handshake message out of turn"},
        {"initiator reads first",
         [&] {
             Pair p;
             // Thirty-two bytes would be a valid length for message 1, so only the turn can be the
             // reason for the refusal.
             return error_text(p.initiator.read_message(Bytes(32)));
         },
         "Noise handshake message out of turn"},
        {"message 1 shorter than a key",
         [&] {
             Pair p;
             return error_text(p.responder.read_message(Bytes(31)));
         },
         "Noise message is too short"},
        {"message 1 beyond the Noise maximum",
         [&] {
             Pair p;
             return error_text(p.responder.read_message(Bytes(65536, 9)));
         },
         "Noise message is too long"},
        {"payload over the buffer",
         [&] {
             Pair p;
             // The second argument of the read is the largest payload the caller takes. Ten bytes
             // against a limit of 9 are refused, and the case after this shows that a limit of 10
             // is enough.
             auto m1 = p.initiator.write_message(Bytes(10));
             return error_text(p.responder.read_message(*m1, 9));
         },
         "Noise payload buffer is too small"},
        {"payload that fits the buffer exactly",
         [&] {
             Pair p;
             auto m1 = p.initiator.write_message(Bytes(10));
             return error_text(p.responder.read_message(*m1, 10));
         },
         "(ok)"},
        {"message 2 shorter than its keys and tag",
         [&] {
             Pair p;
             auto m1 = p.initiator.write_message({});
             (void)p.responder.read_message(*m1);
             auto m2 = p.responder.write_message({});
             // An empty message 2 is 32 + 48 + 16 = 96 bytes: the ephemeral key, the encrypted
             // static key with its tag, and the payload's tag. One byte less cannot be parsed.
             m2->resize(95);
             return error_text(p.initiator.read_message(*m2));
         },
         "Noise message is too short"},
        {"message 2 with one flipped bit",
         [&] {
             Pair p;
             auto m1 = p.initiator.write_message({});
             (void)p.responder.read_message(*m1);
             // The flipped byte 60 lies between 32 and 79, in the encrypted static key, so the
             // failure comes before the payload is reached.
             auto m2 = p.responder.write_message(testing::bytes_of("hello"));
             (*m2)[60] ^= 1;
             return error_text(p.initiator.read_message(*m2));
         },
         "Noise message decryption failed"},
        {"message 2 made for another initiator",
         [&] {
             Pair p;
             Pair other;
             auto m1 = p.initiator.write_message({});
             auto other_m1 = other.initiator.write_message({});
             (void)other.responder.read_message(*other_m1);
             // This answer is bound to the other initiator's ephemeral key, so the first encrypted
             // part does not open here although the prologues are equal.
             auto m2 = other.responder.write_message({});
             return error_text(p.initiator.read_message(*m2));
         },
         "Noise message decryption failed"},
        {"a low-order ephemeral key",
         [&] {
             // Message 1 is accepted, since reading it only stores the key. The first key
             // agreement happens when message 2 is written, and there the zero key gives an
             // all-zero shared secret, which is refused.
             Pair p;
             (void)p.responder.read_message(Bytes(32, 0));  // the identity point
             return error_text(p.responder.write_message({}));
         },
         "Noise DH with an invalid public key"},
        {"a handshake that failed stays failed",
         [&] {
             Pair p;
             auto m1 = p.initiator.write_message({});
             (void)p.responder.read_message(*m1);
             auto m2 = p.responder.write_message({});
             auto bad = *m2;
             bad.back() ^= 1;
             (void)p.initiator.read_message(bad);
             // The untouched message 2 would have opened a moment earlier. One failed read ends
             // the handshake for good, unlike a transport, which goes on after a failure.
             return error_text(p.initiator.read_message(*m2));
         },
         "Noise handshake has failed"},
        {"split before the end",
         [&] {
             Pair p;
             (void)p.initiator.write_message({});
             // After writing message 1 two messages are still due, so no transport keys may be
             // derived yet.
             return error_text(std::move(p.initiator).into_transport());
         },
         "Noise handshake is not finished"},
        {"a payload that would pass the Noise maximum",
         [&] {
             Pair p;
             // The payload of 65504 bytes and the 32-byte key come to 65536, one over the limit of
             // 65535; the next case has one byte less and just fits.
             return error_text(p.initiator.write_message(Bytes(65535 - 31)));
         },
         "Noise message is too long"},
        {"the largest payload of message 1",
         [&] {
             Pair p;
             return error_text(p.initiator.write_message(Bytes(65535 - 32)));
         },
         "(ok)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.text) << c.name;
}

TEST(NoiseTransportState, AFailedDecryptionKeepsTheNonce) {
    // The nonce is not sent; both ends count it. A receiver that counted a forged message would
    // lose step with the sender and refuse all later genuine ones.
    Pair p;
    auto m1 = p.initiator.write_message({});
    (void)p.responder.read_message(*m1);
    auto m2 = p.responder.write_message({});
    (void)p.initiator.read_message(*m2);
    auto m3 = p.initiator.write_message({});
    ASSERT_TRUE(p.responder.read_message(*m3).ok());
    auto ti = std::move(p.initiator).into_transport();
    auto tr = std::move(p.responder).into_transport();
    ASSERT_TRUE(ti.ok() && tr.ok());

    // These take the sender's nonces 0 and 1 and so can only be opened in this order.
    auto first = ti->encrypt(testing::bytes_of("first"));
    auto second = ti->encrypt(testing::bytes_of("second"));
    auto forged = *first;
    forged[0] ^= 0x80;
    auto refused = tr->decrypt(forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Noise message decryption failed");
    // This opens only if the forgery left the receiver at nonce 0.
    EXPECT_EQ(*tr->decrypt(*first), testing::bytes_of("first"));
    // A replay of the first message no longer opens: its nonce has passed.
    EXPECT_FALSE(tr->decrypt(*first).ok());
    // The failed replay was tried at nonce 1 and did not use it up, so the second message still
    // finds its own nonce.
    EXPECT_EQ(*tr->decrypt(*second), testing::bytes_of("second"));
    // Even an empty plaintext carries a 16-byte tag, so 15 bytes are refused on length alone.
    EXPECT_EQ(tr->decrypt(Bytes(15)).error().message(), "Noise message is too short");
    // Each direction has its own key: the responder's message does not open as its own.
    auto back = tr->encrypt(testing::bytes_of("back"));
    // The way back starts at its own nonce 0, whatever the other direction has used.
    EXPECT_EQ(*ti->decrypt(*back), testing::bytes_of("back"));
    EXPECT_EQ(ti->handshake_hash(), tr->handshake_hash());
}

}  // namespace
}  // namespace quorvel::crypto
