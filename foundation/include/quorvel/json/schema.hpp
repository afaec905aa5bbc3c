#pragma once
// Field tables of wire records. A record is described once, by a table of its
// fields (name, optional second key, value type, member), and the one reader
// and the one writer of this library work from that table. Include this header
// only in the .cpp file that holds a record's table:
//
//   // my_record.hpp: a plain struct, plus "quorvel/json/codec.hpp" for read/write.
//   struct MyRecord { std::uint8_t version = 0; Uuid id; std::optional<std::string> note; };
//
//   // my_record.cpp
//   namespace quorvel::json {
//   QUORVEL_JSON_RECORD(MyRecord, field<&MyRecord::version>("version"),
//                       field<&MyRecord::id>("id"),
//                       field<&MyRecord::note>("note", defaulted))
//   }
//   QUORVEL_JSON_CODEC(MyRecord)   // at global scope: json::read<MyRecord>, json::write
//
// A record nested in another record's table needs its TypeOf<> declared where
// that table is (QUORVEL_DECLARE_JSON_TYPE in quorvel/records/schema.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/datetime.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/json/codec.hpp"

namespace quorvel::json {

enum class TypeKind : std::uint8_t {
    text,         // std::string
    u8,           // std::uint8_t
    u16,          // std::uint16_t
    u32,          // std::uint32_t
    u64,          // std::uint64_t
    i64,          // std::int64_t
    boolean,      // bool
    uuid,         // Uuid
    datetime,     // DateTime, from an RFC 3339 text
    timestamp,    // std::int64_t milliseconds, from an integer or an RFC 3339 text
    base64,       // std::vector<std::uint8_t>, carried as base64 text
    optional,     // std::optional<T>: null is absent
    list,         // std::vector<T>
    record,       // a struct with a field table
    enumeration,  // an enum written as one of its texts
    tagged,       // an internally tagged enum: {"<tag>":"<variant>", fields...}
};

enum class Base64Form : std::uint8_t {
    standard_padded,    // padding written and required when read
    standard_unpadded,  // no padding written; "=" refused when read
    standard_lenient,   // no padding written; read with or without it
    url_safe_unpadded,  // no padding written; "=" refused when read
};

struct TypeDesc;
struct RecordDesc;
struct EnumDesc;
struct TaggedDesc;

using TypeGetter = const TypeDesc* (*)();

struct FieldDesc {
    std::string_view name;
    std::string_view alias;  // a second key that fills the same field, or empty
    TypeGetter type;
    void* (*member)(void* record);
    bool defaulted = false;  // may be missing: the member keeps its initial value
};

struct RecordDesc {
    std::string_view name;  // as in "struct SyncV2Event"
    std::span<const FieldDesc> fields;
};

struct EnumText {
    std::string_view text;
    int value;
};

struct EnumDesc {
    std::string_view name;
    std::span<const EnumText> accepted;         // every text read, aliases included, in table order
    std::span<const std::string_view> written;  // text written for value i
    int (*get)(const void* target);
    void (*set)(void* target, int value);
};

struct TaggedVariant {
    std::string_view text;     // value of the tag key
    std::string_view name;     // "RtcSignalPayload::Opaque"
    const RecordDesc* fields;  // fields beside the tag
};

struct TaggedDesc {
    std::string_view name;  // "RtcSignalPayload"
    std::string_view tag;   // "kind"
    std::span<const TaggedVariant> variants;
    // Chooses a variant and returns the object its fields are read into.
    void* (*select)(void* target, int variant);
    // The current variant and the object holding its fields.
    int (*current)(const void* target, const void** fields);
};

struct TypeDesc {
    TypeKind kind;
    std::string_view expecting;  // the expectation in "invalid type: ..., expected {}"
    TypeGetter inner = nullptr;  // optional and list element
    const RecordDesc* record = nullptr;
    const EnumDesc* enumeration = nullptr;
    const TaggedDesc* tagged = nullptr;
    Base64Form base64 = Base64Form::standard_padded;
    // optional: emplace a value / test and get it; list: append / size / element.
    void* (*emplace)(void* target) = nullptr;
    std::size_t (*size)(const void* target) = nullptr;
    const void* (*element)(const void* target, std::size_t index) = nullptr;
};

// The description of a C++ type. Scalars, std::optional and std::vector are
// provided here; records and enumerations specialise it.
template <class T>
struct TypeOf {
    static const TypeDesc* get();
};

template <class T>
const TypeDesc* type_of() {
    return TypeOf<T>::get();
}

template <>
struct TypeOf<std::string> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<std::uint8_t> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<std::uint16_t> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<std::uint32_t> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<std::uint64_t> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<std::int64_t> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<bool> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<Uuid> {
    static const TypeDesc* get();
};
template <>
struct TypeOf<DateTime> {
    static const TypeDesc* get();
};

// Milliseconds read from an integer or an RFC 3339 text (held as std::int64_t).
const TypeDesc* timestamp_type();
// The same, optional (held as std::optional<std::int64_t>).
const TypeDesc* optional_timestamp_type();
// Bytes carried as base64 text of the given form (held as std::vector<std::uint8_t>).
const TypeDesc* base64_type(Base64Form form);
template <Base64Form F>
const TypeDesc* base64_type() {
    return base64_type(F);
}
// An unsigned 64-bit integer whose expectation reads "usize".
const TypeDesc* usize_type();

template <class T>
struct TypeOf<std::optional<T>> {
    static const TypeDesc* get() {
        static const TypeDesc desc{
            .kind = TypeKind::optional,
            .expecting = "option",
            .inner = &TypeOf<T>::get,
            .emplace = [](void* t) -> void* {
                return &static_cast<std::optional<T>*>(t)->emplace();
            },
            .size = [](const void* t) -> std::size_t {
                return static_cast<const std::optional<T>*>(t)->has_value() ? 1 : 0;
            },
            .element = [](const void* t, std::size_t) -> const void* {
                return &**static_cast<const std::optional<T>*>(t);
            },
        };
        return &desc;
    }
};

template <class T>
struct TypeOf<std::vector<T>> {
    static const TypeDesc* get() {
        static const TypeDesc desc{
            .kind = TypeKind::list,
            .expecting = "a sequence",
            .inner = &TypeOf<T>::get,
            .emplace = [](void* t) -> void* {
                return &static_cast<std::vector<T>*>(t)->emplace_back();
            },
            .size = [](const void* t) -> std::size_t {
                return static_cast<const std::vector<T>*>(t)->size();
            },
            .element = [](const void* t, std::size_t i) -> const void* {
                return &(*static_cast<const std::vector<T>*>(t))[i];
            },
        };
        return &desc;
    }
};

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
    using Class = C;
    using Type = T;
};

template <auto Member>
void* member_of(void* record) {
    using C = typename MemberTraits<decltype(Member)>::Class;
    return &(static_cast<C*>(record)->*Member);
}

}  // namespace detail

struct Defaulted {};
inline constexpr Defaulted defaulted{};

// A field whose value type follows the member's C++ type.
template <auto Member>
constexpr FieldDesc field(std::string_view name) {
    using T = typename detail::MemberTraits<decltype(Member)>::Type;
    return FieldDesc{name, {}, &TypeOf<T>::get, &detail::member_of<Member>, false};
}
template <auto Member>
constexpr FieldDesc field(std::string_view name, Defaulted) {
    FieldDesc f = field<Member>(name);
    f.defaulted = true;
    return f;
}
// A field with an explicit value type (timestamps, base64 bytes) and optionally
// a second key.
template <auto Member>
constexpr FieldDesc field(std::string_view name, TypeGetter type, std::string_view alias = {},
                          bool is_defaulted = false) {
    return FieldDesc{name, alias, type, &detail::member_of<Member>, is_defaulted};
}

inline TypeDesc record_type(const RecordDesc* record) {
    TypeDesc t{.kind = TypeKind::record, .expecting = {}};
    t.record = record;
    return t;
}
inline TypeDesc enum_type(const EnumDesc* e) {
    TypeDesc t{.kind = TypeKind::enumeration, .expecting = {}};
    t.enumeration = e;
    return t;
}
inline TypeDesc tagged_type(const TaggedDesc* tagged) {
    TypeDesc t{.kind = TypeKind::tagged, .expecting = {}};
    t.tagged = tagged;
    return t;
}

// The reader behind read<T>: the fast path (Boost.JSON's SAX parser driving the
// field tables) returns false when it cannot accept the text; the exact path
// then reads the text again from a fresh value, decides, and names the place
// where reading stopped.
bool read_fast(const TypeDesc* type, void* target, std::string_view text);
Status read_value_exact(const TypeDesc* type, void* target, std::string_view text);

void write_value(const TypeDesc* type, const void* value, std::string& out);

template <class T>
Result<T> read(std::string_view text) {
    {
        T value{};
        if (read_fast(type_of<T>(), &value, text)) return value;
    }
    T value{};
    Status status = read_value_exact(type_of<T>(), &value, text);
    if (!status.ok()) return std::move(status).error();
    return value;
}

template <class T>
void write_to(const T& value, std::string& out) {
    write_value(type_of<T>(), &value, out);
}

template <class T>
std::string write(const T& value) {
    std::string out;
    write_value(type_of<T>(), &value, out);
    return out;
}

}  // namespace quorvel::json

// Defines TypeOf<T> for a record from its fields, in declaration order; the
// record's name in reading errors is T as written. Use inside namespace
// quorvel::json.
#define QUORVEL_JSON_RECORD(T, ...)                        \
    template <>                                            \
    const ::quorvel::json::TypeDesc* TypeOf<T>::get() {    \
        static const FieldDesc fields[] = {__VA_ARGS__};   \
        static const RecordDesc record{#T, fields};        \
        static const TypeDesc type = record_type(&record); \
        return &type;                                      \
    }

// Instantiates read<T>, write<T> and write_to<T> (and the same for lists of T)
// in the file that holds T's field table.
#define QUORVEL_JSON_CODEC(T)                                                       \
    template ::quorvel::Result<T> quorvel::json::read<T>(std::string_view);         \
    template std::string quorvel::json::write<T>(const T&);                         \
    template void quorvel::json::write_to<T>(const T&, std::string&);               \
    template ::quorvel::Result<std::vector<T>> quorvel::json::read<std::vector<T>>( \
        std::string_view);                                                          \
    template std::string quorvel::json::write<std::vector<T>>(const std::vector<T>&);
