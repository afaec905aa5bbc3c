#pragma once
// The record layer's reading state machine. It is fed JSON events (by Boost's
// SAX parser on the fast path, or by the exact tokenizer that also knows byte
// positions) and fills the target value from its field tables. A failure
// carries the reader's text and a rule that says where, relative to the
// current token, the reading stopped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/json/schema.hpp"

namespace quorvel::json::detail {

// Where a failure is reported, relative to the token being handled.
enum class At : std::uint8_t {
    after,      // just after the token
    after_ws,   // after the token and the blanks that follow it
    start,      // at the token's first character
    peek,       // one past the token's first character
    enclosing,  // after the value, where the enclosing array or object would close
};

struct Failure {
    std::string message;
    At at = At::after;
};

// What the exact tokenizer must do with the next value.
enum class ValueMode : std::uint8_t { normal, skip, enumeration, optional_enumeration };

// A container that must close now: an enumeration's one-key object after its
// value, or a record read from an array once all its fields are read.
enum class CloseRule : std::uint8_t { none, enum_object, record_seq };

struct Scalar {
    enum Kind : std::uint8_t {
        string,
        negative,
        unsigned_int,
        floating,
        boolean,
        null,
        sequence,
        map
    };
    Scalar() = default;
    explicit Scalar(Kind k) : kind(k) {}
    Kind kind = null;
    std::string_view text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    bool b = false;
};

class Machine {
  public:
    Machine(const TypeDesc* root, void* target);

    bool begin_object() { return begin(true); }
    bool begin_array() { return begin(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string_view key);
    bool scalar(const Scalar& value);
    // A byte array's element handled without the general dispatch: true when the
    // value was appended; false leaves it to scalar(), which decides as always.
    bool push_byte(std::uint64_t value) {
        if (bytes_ == nullptr || value > 0xff) return false;
        bytes_->push_back(static_cast<std::uint8_t>(value));
        return true;
    }
    // The exact tokenizer consumed a whole value that is being skipped.
    bool skipped_value();

    ValueMode value_mode() const;
    bool object_is_enum() const;
    CloseRule close_rule() const;
    bool complete() const { return done_; }
    const Failure& failure() const { return failure_; }

  private:
    enum class FrameKind : std::uint8_t {
        record_map,
        record_seq,
        list,
        enum_object,
        tagged_map,
        tagged_seq,
        buffer
    };
    enum class SlotKind : std::uint8_t {
        typed,
        skip,
        buffer,
        capture,
        tag,
        unit,
        variant,
        trailing,
        expected_value
    };

    struct Frame {
        FrameKind kind;
        const TypeDesc* type = nullptr;
        void* target = nullptr;
        std::uint64_t seen = 0;
        std::int32_t pending = -1;
        std::uint32_t index = 0;
        std::uint32_t nesting = 0;
        std::uint32_t capture_base = 0;
        std::int32_t variant = -1;
        bool fail_at_end = false;
    };

    struct Slot {
        SlotKind kind;
        const TypeDesc* type = nullptr;
        void* target = nullptr;
        std::uint32_t capture = 0;
    };

    // A buffered member of a tagged object (or element of its array form).
    struct Captured {
        std::string key;
        Scalar::Kind kind = Scalar::null;
        std::string text;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
        bool b = false;
    };

    bool begin(bool object);
    bool end();
    bool slot(Slot& out);
    bool put_scalar(const Slot& slot, const Scalar& value);
    bool assign(const TypeDesc* type, void* target, const Scalar& value);
    bool open(Frame frame);
    void value_done();
    bool finish_record(const Frame& frame);
    bool finish_tagged(const Frame& frame);
    bool fail(std::string message, At at);
    bool invalid_type(const Scalar& value, std::string_view expecting, At at);

    const TypeDesc* root_;
    void* root_target_;
    std::vector<Frame> stack_;
    std::vector<Captured> captured_;
    // The target of the innermost open list when it holds bytes (a list of u8),
    // or null. Such a list holds no containers, so it is always the top frame.
    std::vector<std::uint8_t>* bytes_ = nullptr;
    std::uint64_t skip_ = 0;
    std::uint32_t depth_ = 0;
    bool done_ = false;
    Failure failure_;
};

// "string \"a\\nb\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null".
std::string describe(const Scalar& value);

}  // namespace quorvel::json::detail
