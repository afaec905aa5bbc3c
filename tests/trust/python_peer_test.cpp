// Interoperation with an independent Python peer (PyNaCl + hashlib) that knows only
// the byte layout: its chains verify here, and chains made here verify there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvel/trust/chain.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string peer_script() {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/trust/make_chain.py";
}

// Runs the peer and returns its standard output; `status` receives the exit status.
std::string run_peer(const std::string& args, int& status) {
    // Error output is merged into the result so that a failed assertion can print the script's
    // traceback. The second test compares the whole output, so anything extra printed there makes
    // it fail.
    std::string cmd = "/usr/bin/python3 '" + peer_script() + "' " + args + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        // A non-zero status fails the callers' checks for 0, so a pipe that didn't open isn't
        // taken for an empty success.
        status = -1;
        return {};
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose gives the wait status of the shell, which is 0 if it exited normally with code 0.
    status = ::pclose(pipe);
    return out;
}

Uuid uuid_from_hex(const std::string& hex) {
    Uuid id;
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
    return id;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(const std::string& hex) {
    auto bytes = from_hex(hex);
    std::array<std::uint8_t, N> out{};
    // The size is checked before the copy, which takes its length from the decoded bytes and not
    // from N. The exception ends the test as failed.
    if (bytes.size() != N) throw std::invalid_argument("wrong length");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Writes the chain's wire texts, one element a line, to a fresh temporary file.
std::string write_chain_file(const std::vector<TransitionElement>& chain) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char path[] = "/tmp/quorvel-trust-chain-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    // Reopens by name the file that mkstemp made. The stream is flushed and closed when this
    // function returns, so the text is complete before the peer reads it.
    std::ofstream file(path);
    for (const auto& e : chain) {
        file << encode_base64url(encode_transition(e)) << ' ' << encode_base64url(e.signature)
             << '\n';
    }
    return path;
}

TEST(PythonPeer, ItsChainVerifiesHere) {
    int status = 0;
    std::string out = run_peer("make", status);
    ASSERT_EQ(status, 0) << out;

    std::vector<TransitionElement> chain;
    std::vector<std::string> hashes;
    VerifiedRoster expected;
    std::istringstream lines(out);
    std::string line;
    // Each line starts with its kind. Element lines are checked at once and collected into the
    // chain; the others build up the roster that the verified chain must equal. Lines of an
    // unknown kind are skipped.
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "element") {
            std::string body, sig, hash;
            in >> body >> sig >> hash;
            auto element = decode_trust_transition(body, sig);
            ASSERT_TRUE(element.ok()) << element.error().full();
            EXPECT_EQ(to_hex(hash_transition(*element)), hash);
            // Our encoding gives back the peer's exact bytes.
            EXPECT_EQ(encode_base64url(encode_transition(*element)), body);
            chain.push_back(*element);
        } else if (kind == "checkpoint") {
            std::string account, head;
            in >> account >> expected.checkpoint.sequence >> head >>
                expected.checkpoint.revocation_epoch;
            expected.checkpoint.account_id = uuid_from_hex(account);
            expected.checkpoint.head_hash = array_from_hex<32>(head);
        } else if (kind == "device") {
            std::string id, key, olm, state;
            in >> id >> key >> olm >> state;
            // A state word other than "active" is stored as revoked.
            VerifiedDevice dev{uuid_from_hex(id), array_from_hex<32>(key), array_from_hex<32>(olm),
                               1, state == "active" ? DeviceState::active : DeviceState::revoked};
            expected.devices.emplace(dev.device_id, dev);
        } else if (kind == "revoked") {
            std::string fp;
            in >> fp;
            expected.revoked_fingerprints.insert(array_from_hex<32>(fp));
        }
    }
    // Without this count, output with no element lines would leave the signature loop below with
    // nothing to check.
    ASSERT_EQ(chain.size(), 6u);

    auto roster = verify_trust_chain(chain, std::nullopt);
    ASSERT_TRUE(roster.ok()) << roster.error().full();
    EXPECT_EQ(*roster, expected);

    // Pinned at the peer's head, the same chain passes; pinned later it is a rollback.
    EXPECT_TRUE(verify_trust_chain(chain, expected.checkpoint).ok());
    // The pinned sequence is one past the chain's end, so the chain is older than the state it is
    // checked against.
    TrustCheckpoint later = expected.checkpoint;
    later.sequence += 1;
    EXPECT_EQ(verify_trust_chain(chain, later).error().message(), "trust rollback detected");

    // Any single flipped signature bit anywhere in the peer's chain is caught.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // A fresh copy each time leaves exactly one bit wrong. The flipped byte moves from 63 down
        // to 58 across the six elements.
        auto broken = chain;
        broken[i].signature[63 - i] ^= 0x20;
        EXPECT_EQ(verify_trust_chain(broken, std::nullopt).error().message(),
                  "trust transition signature invalid")
            << i;
    }
}

TEST(PythonPeer, OurChainVerifiesThere) {
    using testing::ChainBuilder;
    using testing::TestDevice;
    TestDevice a = TestDevice::make(1), b = TestDevice::make(2), c = TestDevice::make(3);
    ChainBuilder builder(testing::test_account(), a);
    builder.add(a, b).revoke(a, b).add(a, c).revoke(c, a);
    // Verifying here first gives the head that the peer's answer is compared with.
    auto roster = verify_trust_chain(builder.chain(), std::nullopt);
    ASSERT_TRUE(roster.ok()) << roster.error().full();

    std::string path = write_chain_file(builder.chain());
    ASSERT_FALSE(path.empty());
    int status = 0;
    std::string out = run_peer("check " + path, status);
    ::unlink(path.c_str());
    ASSERT_EQ(status, 0) << out;
    const TrustCheckpoint& head = roster->checkpoint;
    // The peer must print exactly one line: sequence, head hash in hex, revocation epoch.
    EXPECT_EQ(out, "head " + std::to_string(head.sequence) + " " + to_hex(head.head_hash) + " " +
                       std::to_string(head.revocation_epoch) + "\n");

    // The peer refuses a forged signature too, so the check above is a real one.
    builder.chain()[2].signature[5] ^= 1;
    // The first file held the unchanged signature and is gone, so the chain is written again. The
    // flip touches a signature and no body, which leaves the signature check as the reason to
    // refuse.
    std::string path2 = write_chain_file(builder.chain());
    ASSERT_FALSE(path2.empty());
    run_peer("check " + path2, status);
    ::unlink(path2.c_str());
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace quorvel::trust
