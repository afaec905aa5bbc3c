// Descriptions of the scalar value kinds.

#include "quorvel/json/schema.hpp"

namespace quorvel::json {
namespace {

// Members not named here keep their defaults, so a scalar description carries no inner, size or
// element callbacks.
TypeDesc scalar(TypeKind kind, std::string_view expecting) {
    return TypeDesc{.kind = kind, .expecting = expecting};
}

}  // namespace

const TypeDesc* TypeOf<std::string>::get() {
    // The function-local static is built once, on the first call, even when threads race. Later
    // calls return the same address, so callers can keep the pointer.
    static const TypeDesc t = scalar(TypeKind::text, "a string");
    return &t;
}
const TypeDesc* TypeOf<std::uint8_t>::get() {
    static const TypeDesc t = scalar(TypeKind::u8, "u8");
    return &t;
}
const TypeDesc* TypeOf<std::uint16_t>::get() {
    static const TypeDesc t = scalar(TypeKind::u16, "u16");
    return &t;
}
const TypeDesc* TypeOf<std::uint32_t>::get() {
    static const TypeDesc t = scalar(TypeKind::u32, "u32");
    return &t;
}
const TypeDesc* TypeOf<std::uint64_t>::get() {
    static const TypeDesc t = scalar(TypeKind::u64, "u64");
    return &t;
}
const TypeDesc* TypeOf<std::int64_t>::get() {
    static const TypeDesc t = scalar(TypeKind::i64, "i64");
    return &t;
}
const TypeDesc* TypeOf<bool>::get() {
    static const TypeDesc t = scalar(TypeKind::boolean, "a boolean");
    return &t;
}
const TypeDesc* TypeOf<Uuid>::get() {
    static const TypeDesc t = scalar(TypeKind::uuid, "a formatted UUID string");
    return &t;
}
const TypeDesc* TypeOf<DateTime>::get() {
    static const TypeDesc t =
        scalar(TypeKind::datetime, "a formatted date and time string or a unix timestamp");
    return &t;
}

const TypeDesc* timestamp_type() {
    static const TypeDesc t = scalar(TypeKind::timestamp, "TimestampValue");
    return &t;
}

const TypeDesc* optional_timestamp_type() {
    // An optional is handled like a container of zero or one elements. inner holds a function
    // rather than a finished description, so it is resolved only when called.
    static const TypeDesc t{
        .kind = TypeKind::optional,
        .expecting = "option",
        .inner = &timestamp_type,
        .emplace = [](void* p) -> void* {
            // Discards any value already held, stores 0 and returns the address of the new integer
            // for the caller to fill.
            return &static_cast<std::optional<std::int64_t>*>(p)->emplace();
        },
        .size = [](const void* p) -> std::size_t {
            return static_cast<const std::optional<std::int64_t>*>(p)->has_value() ? 1 : 0;
        },
        .element = [](const void* p, std::size_t) -> const void* {
            // Dereferences without a check and ignores the index, so it may be called only after
            // size has returned 1. write_value follows that order.
            return &**static_cast<const std::optional<std::int64_t>*>(p);
        },
    };
    return &t;
}

const TypeDesc* base64_type(Base64Form form) {
    // The order must match the numeric values of Base64Form, because the enumerator itself is the
    // index into this table.
    static const TypeDesc forms[] = {
        TypeDesc{.kind = TypeKind::base64,
                 .expecting = "a string",
                 .base64 = Base64Form::standard_padded},
        TypeDesc{.kind = TypeKind::base64,
                 .expecting = "a string",
                 .base64 = Base64Form::standard_unpadded},
        TypeDesc{.kind = TypeKind::base64,
                 .expecting = "a string",
                 .base64 = Base64Form::standard_lenient},
        TypeDesc{.kind = TypeKind::base64,
                 .expecting = "a string",
                 .base64 = Base64Form::url_safe_unpadded},
    };
    return &forms[static_cast<std::size_t>(form)];
}

const TypeDesc* usize_type() {
    // Same kind as std::uint64_t, so the value is accessed as 64 bits; only the expecting text
    // differs.
    static const TypeDesc t = scalar(TypeKind::u64, "usize");
    return &t;
}

}  // namespace quorvel::json
