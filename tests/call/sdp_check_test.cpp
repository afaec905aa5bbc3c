#include <gtest/gtest.h>

#include <string>

#include "call/sdp_check.hpp"
#include "call/webrtc_peer.hpp"

namespace quorvel::call {
namespace {

// An offer in the form aiortc writes it: Opus on payload type 96, candidates inline.
const std::string kAiortcOffer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 50000 UDP/TLS/RTP/SAVPF 96 0 8\r\n"
    "c=IN IP4 10.231.0.2\r\n"
    "a=sendrecv\r\n"
    "a=mid:0\r\n"
    "a=msid:a b\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:1 cname:x\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=candidate:abcd 1 udp 2130706431 10.231.0.2 50000 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdef0123456789\r\n"
    "a=fingerprint:sha-256 00:11\r\n"
    "a=setup:actpass\r\n";

TEST(SessionDescriptionCheck, AcceptsAPeersOfferAndFindsOpus) {
    auto s = check_session_description(kAiortcOffer);
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_EQ(s->opus_payload_type, std::optional<int>(96));
    ASSERT_EQ(s->mids.size(), 1u);
    EXPECT_EQ(s->mids[0], std::optional<std::string>("0"));

    // Plain LF line ends, the codec name in capitals, a second m-line without a mid.
    std::string lf =
        "v=0\no=- 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:audio\na=rtpmap:111 OPUS/48000/2\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 97\na=rtpmap:97 VP8/90000\n";
    auto t = check_session_description(lf);
    ASSERT_TRUE(t.ok()) << t.error().full();
    EXPECT_EQ(t->opus_payload_type, std::optional<int>(111));
    ASSERT_EQ(t->mids.size(), 2u);
    EXPECT_FALSE(t->mids[1].has_value());
}

TEST(SessionDescriptionCheck, OpusOnlyCountsWhenTheAudioLineOffersIt) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<int> pt;
    } cases[] = {
        {"rtpmap for a type the m-line lacks",
         "m=audio 9 RTP/AVP 0\r\na=rtpmap:96 opus/48000/2\r\n", std::nullopt},
        {"opus on a video line", "m=video 9 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
         std::nullopt},
        {"payload type out of range", "m=audio 9 RTP/AVP 300\r\na=rtpmap:300 opus/48000/2\r\n",
         std::nullopt},
        {"a codec that only starts with opus",
         "m=audio 9 RTP/AVP 96\r\na=rtpmap:96 opusx/48000\r\n", std::nullopt},
        {"first of two",
         "m=audio 9 RTP/AVP 100 101\r\na=rtpmap:101 opus/48000/2\r\na=rtpmap:100 Opus/48000/2\r\n",
         101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = check_session_description(head + c.body);
        ASSERT_TRUE(s.ok()) << s.error().full();
        EXPECT_EQ(s->opus_payload_type, c.pt);
    }
}

TEST(SessionDescriptionCheck, RefusesWhatIsNotADescription) {
    const std::string ok_tail = "o=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "garbage"},
        {"no version line", ok_tail},
        {"another version", "v=1\r\n" + ok_tail},
        {"no media line", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n"},
        {"media line without formats", "v=0\r\nm=audio 9 RTP/AVP\r\n"},
        {"media line with a bad port", "v=0\r\nm=audio x RTP/AVP 0\r\n"},
        {"media line with a port too large", "v=0\r\nm=audio 70000 RTP/AVP 0\r\n"},
        {"double blank in the media line", "v=0\r\nm=audio  9 RTP/AVP 0\r\n"},
        {"line without a type", "v=0\r\n" + ok_tail + "hello\r\n"},
        {"upper-case type", "v=0\r\n" + ok_tail + "A=x\r\n"},
        {"empty line inside", "v=0\r\n\r\n" + ok_tail},
        {"NUL byte", "v=0\r\n" + ok_tail + std::string("a=x\0y\r\n", 7)},
        {"bare CR inside a line", "v=0\r\n" + ok_tail + "a=x\ry\r\n"},
        {"control character", "v=0\r\n" + ok_tail + "a=x\x01y\r\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto s = check_session_description(text);
        EXPECT_FALSE(s.ok());
        if (!s.ok()) {
            EXPECT_EQ(s.error().message().rfind("SDP: ", 0), 0u) << s.error().message();
        }
        EXPECT_FALSE(build_remote_description(SdpType::offer, text).ok());
    }
    EXPECT_TRUE(check_session_description("v=0\r\n" + ok_tail).ok());
}

TEST(IceCandidateCheck, AcceptsTheForms) {
    const char* good[] = {
        "",  // end of the peer's candidates
        "candidate:1 1 UDP 2015363327 10.231.0.1 45678 typ host",
        "a=candidate:1 1 UDP 2015363327 10.231.0.1 45678 typ host",
        "candidate:842163049 1 udp 1677729535 203.0.113.5 61665 typ srflx raddr 10.0.0.2 rport "
        "61665 generation 0 ufrag sK4x network-cost 999",
        "candidate:3 1 TCP 1015021823 fe80::1 9 typ host tcptype active",
        "candidate:4 1 udp 2122260223 2001:db8::ffff:10.0.0.1 5000 typ host",
        "candidate:abc+/ 2 udp 1 7f3a4c2e-1b2d-4e5f-9a8b-1c2d3e4f5a6b.local 5000 typ host",
        "candidate:5 1 udp 4294967295 10.0.0.1 0 typ relay raddr 0.0.0.0 rport 0",
    };
    for (const char* c : good) EXPECT_TRUE(check_ice_candidate(c).ok()) << c;
}

TEST(IceCandidateCheck, RefusesBrokenCandidates) {
    const char* bad[] = {
        "nonsense",
        "1 1 UDP 2015363327 10.0.0.1 45678 typ host",             // no attribute name
        "candidate:1 1 UDP 2015363327 10.0.0.1 45678 typ",        // no type
        "candidate:1 1 UDP 2015363327 10.0.0.1 45678 kind host",  // not "typ"
        "candidate:1 0 UDP 1 10.0.0.1 1 typ host",                // component 0
        "candidate:1 257 UDP 1 10.0.0.1 1 typ host",              // component too large
        "candidate:1 1 SCTP 1 10.0.0.1 1 typ host",               // transport
        "candidate:1 1 UDP 4294967296 10.0.0.1 1 typ host",       // priority beyond 32 bits
        "candidate:1 1 UDP -1 10.0.0.1 1 typ host",               // signed priority
        "candidate:1 1 UDP 1 10.0.0.1 65536 typ host",            // port
        "candidate:1 1 UDP 1 10.0.0.1 1x typ host",
        "candidate:1 1 UDP 1 user@10.0.0.1 1 typ host",   // address
        "candidate:1 1 UDP 1 10.0.0.1 1 typ host raddr",  // unpaired extension
        "candidate:1 1 UDP 1 10.0.0.1 1 typ host rport 99999",
        "candidate:1 1 UDP 1 10.0.0.1 1 typ host raddr x/y",
        "candidate:1  1 UDP 1 10.0.0.1 1 typ host",          // double blank
        "candidate:1 1 UDP 1 10.0.0.1 1 typ host\r\na=x:y",  // a second line
        "candidate:0123456789012345678901234567890123 1 UDP 1 10.0.0.1 1 typ host",  // foundation >
                                                                                     // 32
        "candidate:1\t1 UDP 1 10.0.0.1 1 typ host",
        // Blanks between "a=" and the attribute's name (the element would take these).
        "a= candidate:1 1 UDP 1 probe.local 1 typ host",
        "a=\tcandidate:1 1 UDP 1 probe.local 1 typ host",
        "a=  candidate:1 1 UDP 1 probe.local 1 typ host",
    };
    for (const char* c : bad) {
        auto st = check_ice_candidate(c);
        EXPECT_FALSE(st.ok()) << c;
        if (!st.ok()) {
            EXPECT_EQ(st.error().message().rfind("ICE candidate: ", 0), 0u);
        }
    }
}

// A candidate is used only when it names IP literals: a host name would be looked up in DNS.
TEST(IceCandidateCheck, TellsHostNamesFromAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"candidate:1 1 UDP 2015363327 10.231.0.1 45678 typ host", false},
        {"a=candidate:1 1 UDP 2015363327 10.231.0.1 45678 typ host", false},
        {"candidate:3 1 TCP 1015021823 fe80::1 9 typ host tcptype active", false},
        {"candidate:4 1 udp 2122260223 2001:db8::ffff:10.0.0.1 5000 typ host", false},
        {"candidate:5 1 udp 1677729535 203.0.113.5 61665 typ srflx raddr 10.0.0.2 rport 61665",
         false},
        {"candidate:6 1 udp 16777215 10.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0", false},
        {"candidate:7 1 udp 2122260223 7f3a4c2e-1b2d-4e5f-9a8b-1c2d3e4f5a6b.local 5000 typ host",
         true},
        {"candidate:8 1 udp 2122260223 peer.example.org 5000 typ host", true},
        {"a=candidate:9 1 udp 2122260223 localhost 5000 typ host", true},
        {"candidate:10 1 udp 1677729535 203.0.113.5 61665 typ srflx raddr probe.local rport 1",
         true},
        {"candidate:11 1 udp 1 10.1 5000 typ host", true},       // not a dotted quad
        {"candidate:12 1 udp 1 ::ffff:zz 5000 typ host", true},  // not an IPv6 literal
    };
    for (const auto& [text, named] : cases) EXPECT_EQ(candidate_names_host(text), named) << text;

    // In a description only the candidate lines that name a host go.
    const std::string sdp = kAiortcOffer +
                            "a=candidate:x 1 udp 2130706431 probe.local 50001 typ host\r\n"
                            "a=candidate:y 1 udp 2130706431 10.231.0.2 50002 typ host\r\n";
    const std::string kept = without_host_name_candidates(sdp);
    EXPECT_EQ(kept, kAiortcOffer + "a=candidate:y 1 udp 2130706431 10.231.0.2 50002 typ host\r\n");
    EXPECT_EQ(without_host_name_candidates(kAiortcOffer), kAiortcOffer);
    auto built = build_remote_description(SdpType::offer, sdp);
    ASSERT_TRUE(built.ok()) << built.error().full();
    EXPECT_EQ(built->sdp(), kept);
}

// The element's SDP reader skips blanks and tabs after "a=", so a line the grammar would not
// call a candidate still is one to the element: each form is judged as the reader takes it,
// one naming a host goes and one naming an address stays, in an offer and in an answer.
TEST(IceCandidateCheck, CandidateLinesAreJudgedAsTheElementReadsThem) {
    const std::pair<const char*, const char*> forms[] = {
        {"blank", "a= candidate:"}, {"tab", "a=\tcandidate:"}, {"two blanks", "a=  candidate:"}};
    for (const auto& [name, prefix] : forms) {
        SCOPED_TRACE(name);
        const std::string host =
            std::string(prefix) + "x 1 udp 2130706431 probe.local 50001 typ host\r\n";
        const std::string related = std::string(prefix) +
                                    "y 1 udp 1694498815 10.231.0.9 50002 typ srflx raddr "
                                    "probe.local rport 50002\r\n";
        const std::string address =
            std::string(prefix) + "z 1 udp 2130706431 10.231.0.2 50003 typ host\r\n";
        const std::string sdp = kAiortcOffer + host + related + address;
        EXPECT_EQ(without_host_name_candidates(sdp), kAiortcOffer + address);
        for (const SdpType type : {SdpType::offer, SdpType::answer}) {
            auto built = build_remote_description(type, sdp);
            ASSERT_TRUE(built.ok()) << built.error().full();
            EXPECT_EQ(built->sdp(), kAiortcOffer + address);
        }
    }
    // Blanks after the colon or inside the fields shift them: the reader's fifth field is no
    // address, so the line goes too.
    const std::string shifted =
        "a=candidate: w 1 udp 2130706431 probe.local 50004 typ host\r\n"
        "a=candidate:v 1 udp 2130706431  probe.local 50005 typ host\r\n";
    EXPECT_EQ(without_host_name_candidates(kAiortcOffer + shifted), kAiortcOffer);
}

// An audio call has one media line: a description with more is refused before the element
// sees it, whatever the extra lines are.
TEST(SessionDescriptionCheck, ARemoteDescriptionHasOneMediaLine) {
    std::string two = kAiortcOffer +
                      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\n"
                      "a=rtpmap:97 VP8/90000\r\n";
    std::string many = kAiortcOffer;
    for (int i = 1; i <= 60; ++i)
        many += "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(i) +
                "\r\na=rtpmap:96 opus/48000/2\r\n";
    for (const SdpType type : {SdpType::offer, SdpType::answer}) {
        for (const std::string* text : {&two, &many}) {
            auto built = build_remote_description(type, *text);
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error().message(), "SDP: more media lines than an audio call has");
        }
        EXPECT_TRUE(build_remote_description(type, kAiortcOffer).ok());
    }
}

TEST(IceServers, BecomeTheElementsUrls) {
    std::vector<IceServer> servers = {
        {{"stun:stun.example.org:3478", "stun:second.example.org:3478"}, "", ""},
        {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"},
         "u@x",
         "p:w/d"},
        {{"turn:[2001:db8::1]:3478"}, "", ""},  // no credentials: both empty
        {{"http://example.org", "turn:evil.org/@x", "stun:host with space"}, "", ""},
    };
    const auto gst = to_gst_ice_servers(servers);
    EXPECT_EQ(gst.stun, std::optional<std::string>("stun://stun.example.org:3478"));
    ASSERT_EQ(gst.turn.size(), 3u);
    EXPECT_EQ(gst.turn[0], "turn://u%40x:p%3Aw%2Fd@turn.example.org:3478?transport=udp");
    EXPECT_EQ(gst.turn[1], "turns://u%40x:p%3Aw%2Fd@turn.example.org:5349");
    EXPECT_EQ(gst.turn[2], "turn://:@[2001:db8::1]:3478");
    EXPECT_FALSE(to_gst_ice_servers({}).stun.has_value());
}

TEST(MediaStack, StartsAndHasEveryElement) {
    auto st = ensure_media_stack();
    EXPECT_TRUE(st.ok()) << st.error().full();
    EXPECT_TRUE(ensure_media_stack().ok());  // once per process, then cheap
}

}  // namespace
}  // namespace quorvel::call
