/*
 * Turns C++ values into compact JSON text, appended to a string the caller owns. There are two
 * routes: write_value follows a TypeDesc over raw memory and calls itself for optionals, list
 * elements and fields, while Value::write walks a dynamic tree built with set and push. Both
 * routes use the same helpers for strings, keys and integers, so escaping and number format agree.
 * Nothing already in the output string is cleared, which lets nested calls build one text piece by
 * piece.
 */
#include <algorithm>
#include <charconv>

#include "quorvel/base/base64.hpp"
#include "quorvel/json/schema.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::json {
namespace {

void append_uint(std::string& out, std::uint64_t v) {
    // The longest value, 18446744073709551615, has 20 digits, so the conversion cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters with its sign, so this also
    // fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_key(std::string& out, std::string_view key) {
    append_string(out, key);
    out.push_back(':');
}

void write_record(const RecordDesc& record, const void* value, std::string& out) {
    out.push_back('{');
    bool first = true;
    // Fields come out in the order the description lists them, and a record without fields gives
    // {}.
    for (const FieldDesc& f : record.fields) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, f.name);
        // The member accessor only computes an address.
        write_value(f.type(), f.member(const_cast<void*>(value)), out);
    }
    out.push_back('}');
}

}  // namespace

// Copies unescaped stretches in one go and stops only at a quote, a backslash or a control byte
// below 0x20. Bytes from 0x80 up pass through unchanged, so UTF-8 is neither escaped nor checked
// here.
void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the text not yet copied to out.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where plain char is signed, a UTF-8 byte would be negative, pass for a control character
        // and give a bad index into hex.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For the text a"b the quote is found at i = 1: this copies "a", run becomes 2, the escape
        // is added, and the final append copies "b".
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0f]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

// The casts are unchecked: value must point to an object of exactly the C++ type that the kind
// stands for, or the read is undefined behaviour.
void write_value(const TypeDesc* type, const void* value, std::string& out) {
    switch (type->kind) {
        case TypeKind::text:
            append_string(out, *static_cast<const std::string*>(value));
            return;
        case TypeKind::u8:
            append_uint(out, *static_cast<const std::uint8_t*>(value));
            return;
        case TypeKind::u16:
            append_uint(out, *static_cast<const std::uint16_t*>(value));
            return;
        case TypeKind::u32:
            append_uint(out, *static_cast<const std::uint32_t*>(value));
            return;
        case TypeKind::u64:
            append_uint(out, *static_cast<const std::uint64_t*>(value));
            return;
        // Both kinds are stored as std::int64_t and written as plain numbers.
        case TypeKind::i64:
        case TypeKind::timestamp:
            append_int(out, *static_cast<const std::int64_t*>(value));
            return;
        case TypeKind::boolean:
            out += *static_cast<const bool*>(value) ? "true" : "false";
            return;
        case TypeKind::uuid:
            out.push_back('"');
            out += static_cast<const Uuid*>(value)->to_string();
            out.push_back('"');
            return;
        case TypeKind::datetime:
            out.push_back('"');
            out += format_rfc3339(*static_cast<const DateTime*>(value));
            out.push_back('"');
            return;
        case TypeKind::base64: {
            const auto& bytes = *static_cast<const std::vector<std::uint8_t>*>(value);
            // Padding is written for standard_padded alone. The lenient form is therefore written
            // with the standard alphabet and no padding.
            const bool padded = type->base64 == Base64Form::standard_padded;
            const Base64Alphabet alphabet = type->base64 == Base64Form::url_safe_unpadded
                                                ? Base64Alphabet::url_safe
                                                : Base64Alphabet::standard;
            out.push_back('"');
            out += base64_encode(bytes, alphabet, padded);
            out.push_back('"');
            return;
        }
        case TypeKind::optional:
            // The size test must come first, since element may dereference an empty optional.
            if (type->size(value) == 0) {
                out += "null";
            } else {
                write_value(type->inner(), type->element(value, 0), out);
            }
            return;
        case TypeKind::list: {
            out.push_back('[');
            const TypeDesc* element = type->inner();
            const std::size_t n = type->size(value);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out.push_back(',');
                write_value(element, type->element(value, i), out);
            }
            out.push_back(']');
            return;
        }
        case TypeKind::record:
            write_record(*type->record, value, out);
            return;
        case TypeKind::enumeration: {
            const EnumDesc& e = *type->enumeration;
            // The enum's number is the index into written, so that table needs an entry for each
            // value get can return.
            append_string(out, e.written[static_cast<std::size_t>(e.get(value))]);
            return;
        }
        case TypeKind::tagged: {
            const TaggedDesc& t = *type->tagged;
            const void* fields = nullptr;
            // current returns the index of the active variant and points fields at the object that
            // the variant's field accessors expect.
            const int variant = t.current(value, &fields);
            const TaggedVariant& v = t.variants[static_cast<std::size_t>(variant)];
            out.push_back('{');
            // The tag goes first, so each field after it can start with a comma without a
            // first-item test.
            append_key(out, t.tag);
            append_string(out, v.text);
            for (const FieldDesc& f : v.fields->fields) {
                out.push_back(',');
                append_key(out, f.name);
                write_value(f.type(), f.member(const_cast<void*>(fields)), out);
            }
            out.push_back('}');
            return;
        }
    }
}

// Keeps keys_ sorted and in step with items_, so keys are written in sorted order, not insertion
// order. Setting an existing key replaces its value. With keys a and c, setting b finds position 1
// and inserts there in both vectors.
Value& Value::set(std::string key, Value value) {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    // The position is saved as a number because inserting into keys_ invalidates the iterator.
    const auto at = static_cast<std::size_t>(it - keys_.begin());
    if (it != keys_.end() && *it == key) {
        items_[at] = std::move(value);
    } else {
        keys_.insert(it, std::move(key));
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
    }
    return *this;
}

// Adds an item without a key and doesn't check the kind. It suits arrays only, because writing an
// object reads keys_[i] for each item.
Value& Value::push(Value value) {
    items_.push_back(std::move(value));
    return *this;
}

void Value::write(std::string& out) const {
    switch (kind_) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += bool_ ? "true" : "false";
            return;
        case Kind::integer:
            append_int(out, int_);
            return;
        case Kind::unsigned_integer:
            append_uint(out, uint_);
            return;
        case Kind::string:
            append_string(out, string_);
            return;
        case Kind::array:
            out.push_back('[');
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i) out.push_back(',');
                items_[i].write(out);
            }
            out.push_back(']');
            return;
        case Kind::object:
            out.push_back('{');
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i) out.push_back(',');
                append_key(out, keys_[i]);
                items_[i].write(out);
            }
            out.push_back('}');
            return;
    }
}

std::string Value::write() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace quorvel::json
