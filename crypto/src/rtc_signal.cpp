/*
 * Carries WebRTC signals between two devices of a call as encrypted call frames. On the way out a
 * JSON value is written as text, given a length prefix and padding, sealed under the next number
 * of the caller's counter and wrapped in a base64 request. On the way in an inbox reads the
 * envelope, matches it to its call, opens the frame and drops sequences that are not newer than
 * the last accepted one. Both directions therefore depend on the counter rising throughout a call.
 */
#include "quorvel/crypto/rtc_signal.hpp"

#include <utility>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::crypto {
namespace {

// A failure as the one text the call session reports: the outermost message.
Error outermost(const Error& error) { return Error(error.message()); }

}  // namespace

// Starts from the last sequence recorded for this call and not from zero: the peer's
// RtcSignalInbox drops numbers at or below its newest, so a counter that began again lower would
// have its signals ignored.
std::uint64_t RtcSignalCounter::start_for(const Uuid& call_id) {
    return last_sealed_call_frame_sequence(call_id);
}

Result<std::vector<std::uint8_t>> seal_rtc_signal(const CallSecret& secret,
                                                  const Uuid& own_device_id,
                                                  RtcSignalCounter& counter,
                                                  const json::Value& signal) {
    const std::string text = signal.write();
    // The writer copies string bytes as they are; text that is not UTF-8 is not JSON.
    if (!is_valid_utf8(text)) return Error("WebRTC signal is not valid UTF-8 JSON");
    // The length prefix below has two bytes, so this limit must not be raised above 65535, or the
    // high bits of the size would be lost.
    if (text.size() > kMaxRtcSignalJsonBytes) return Error(std::string(kRtcSignalTooLarge));

    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(2 + text.size() + 1);
    // Low byte first: a text of 300 bytes (0x012c) gets the prefix 0x2c, 0x01.
    plaintext.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
    plaintext.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    plaintext.insert(plaintext.end(), text.begin(), text.end());
    // Pads the plaintext to an even size: 5 bytes of text give 2 + 5 + 1 = 8. The prefix counts
    // the text without the pad, so the reader can leave it out.
    if (text.size() % 2 != 0) plaintext.push_back(0);

    // Taken after the checks, so a refused signal uses up no number. If encryption then fails the
    // number is not given back; the receiving inbox accepts gaps.
    const std::uint64_t sequence = counter.next();
    auto frame = encrypt_call_frame(secret, own_device_id, sequence, plaintext);
    if (!frame) return outermost(frame.error());
    return std::move(frame).value();
}

Result<OpenedRtcSignal> open_rtc_signal_frame(const CallSecret& secret,
                                              const Uuid& sender_device_id,
                                              std::span<const std::uint8_t> frame) {
    auto opened = decrypt_call_frame(secret, sender_device_id, frame);
    if (!opened) return outermost(opened.error());
    const auto& plain = opened->payload;
    if (plain.size() < 2) return Error(std::string(kRtcSignalCorrupt));
    const std::size_t length =
        static_cast<std::size_t>(plain[0]) | (static_cast<std::size_t>(plain[1]) << 8);
    // The size test above keeps this subtraction from wrapping. Bytes after the text are ignored,
    // which covers the pad: in a payload of 8 a length of 5 passes, while 7 is refused.
    if (length > plain.size() - 2) return Error(std::string(kRtcSignalCorrupt));
    const std::string_view text(reinterpret_cast<const char*>(plain.data() + 2), length);
    auto value = json::parse_json_tree(text);
    if (!value) return outermost(value.error());
    return OpenedRtcSignal{opened->sequence, std::move(value).value()};
}

// Drops the sequence number, so a caller of this form cannot detect a replay; RtcSignalInbox uses
// open_rtc_signal_frame for that reason.
Result<json::JsonNode> open_rtc_signal(const CallSecret& secret, const Uuid& sender_device_id,
                                       std::span<const std::uint8_t> frame) {
    auto opened = open_rtc_signal_frame(secret, sender_device_id, frame);
    if (!opened) return std::move(opened).error();
    return std::move(opened->signal);
}

std::string write_rtc_signal_request(const CallSecret& secret, const Uuid& target_device_id,
                                     std::span<const std::uint8_t> frame) {
    records::RtcSignalRequest request;
    request.type = "webrtc";
    request.version = 1;
    request.call_id = secret.call_id;
    request.conversation_id = secret.conversation_id;
    request.target_device_id = target_device_id;
    request.payload.ciphertext = encode_base64_padded(frame);
    return json::write(request);
}

// The own device id goes into the seal, and the peer id is just the request's target. A failed
// seal yields no request.
Result<std::string> seal_rtc_signal_request(const CallSecret& secret, const Uuid& own_device_id,
                                            const Uuid& peer_device_id, RtcSignalCounter& counter,
                                            const json::Value& signal) {
    auto frame = seal_rtc_signal(secret, own_device_id, counter, signal);
    if (!frame) return std::move(frame).error();
    return write_rtc_signal_request(secret, peer_device_id, *frame);
}

Result<records::RtcSignalEnvelope> read_rtc_signal_envelope(std::string_view text) {
    return json::read<records::RtcSignalEnvelope>(text);
}

// The ids are compared crosswise: the sender must be our peer and the target must be us, so our
// own signals coming back do not match.
bool rtc_envelope_belongs_to_call(const records::RtcSignalEnvelope& envelope,
                                  const CallSecret& secret, const Uuid& own_device_id,
                                  const Uuid& peer_device_id) {
    return envelope.type == "webrtc" && envelope.version == 1 &&
           envelope.call_id == secret.call_id &&
           envelope.conversation_id == secret.conversation_id &&
           envelope.sender_device_id == peer_device_id &&
           envelope.target_device_id == own_device_id;
}

RtcSignalInbox::RtcSignalInbox(CallSecret secret, Uuid own_device_id, Uuid peer_device_id)
    : secret_(std::move(secret)), own_(own_device_id), peer_(peer_device_id) {}

RtcSignalInbox::Outcome RtcSignalInbox::receive(std::string_view text) {
    Outcome outcome;
    auto envelope = read_rtc_signal_envelope(text);
    // Unreadable text and envelopes of another call give the untouched outcome, not a failure, so
    // they do not disturb this call.
    if (!envelope || !rtc_envelope_belongs_to_call(*envelope, secret_, own_, peer_)) {
        return outcome;
    }
    auto frame = decode_base64_padded(envelope->payload.ciphertext);
    if (!frame) {
        outcome.kind = Outcome::Kind::failed;
        outcome.error = std::string(kRtcSignalCorrupt);
        return outcome;
    }
    // The frame is opened before its sequence is looked at, so one that fails to decrypt or parse
    // leaves last_accepted_ as it was.
    auto opened = open_rtc_signal_frame(secret_, peer_, *frame);
    if (!opened) {
        outcome.kind = Outcome::Kind::failed;
        outcome.error = opened.error().message();
        return outcome;
    }
    // A frame that the server (or anyone on the path) plays back again, or one older than
    // the newest accepted, carries nothing the session has not seen: drop it.
    if (last_accepted_ && opened->sequence <= *last_accepted_) return outcome;
    // After 7 is accepted, 7 and 5 are dropped and 9 passes; an 8 arriving after that is dropped
    // too.
    last_accepted_ = opened->sequence;
    outcome.kind = Outcome::Kind::signal;
    outcome.sequence = opened->sequence;
    outcome.signal = std::move(opened->signal);
    return outcome;
}

}  // namespace quorvel::crypto
