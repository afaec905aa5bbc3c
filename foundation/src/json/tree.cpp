/*
 * Parses JSON text into a tree of JsonNode values and offers helpers to look up a member and to
 * describe a node in words. Boost.JSON's event parser drives TreeHandler, which keeps open
 * containers on a stack and attaches each value to its parent once it is complete. The tree keeps
 * object members in source order, duplicates included, so repeated keys are dealt with at lookup
 * in unique_member and not while parsing.
 */
#include "quorvel/json/tree.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>

namespace quorvel::json {
namespace {

namespace bj = boost::json;

class TreeHandler {
  public:
    // The largest std::size_t, so these four limits never stop a parse; nesting depth is bounded
    // separately through the parser options.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    JsonNode root;

    // Returning true tells the parser to carry on.
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return open(JsonNode::Kind::object); }
    bool on_object_end(std::size_t, bj::error_code&) { return close(); }
    bool on_array_begin(bj::error_code&) { return open(JsonNode::Kind::array); }
    bool on_array_end(std::size_t, bj::error_code&) { return close(); }
    // The parser may deliver a key in pieces; they gather in key_ until on_key brings the last
    // one.
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        // A key is complete before its value starts, so it waits here until place attaches that
        // value.
        keys_.push_back(std::move(key_));
        // A moved-from string has an unspecified value, so it is cleared before the next key is
        // gathered.
        key_.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        string_.append(s.data(), s.size());
        JsonNode n;
        n.kind = JsonNode::Kind::string;
        n.text = std::move(string_);
        string_.clear();
        return place(std::move(n));
    }
    // The pieces can be ignored because the closing number callback delivers the converted value.
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        JsonNode n;
        // Non-negative integers share one kind whichever callback delivers them: 5 becomes
        // unsigned_int 5, while -5 becomes negative -5.
        if (i < 0) {
            n.kind = JsonNode::Kind::negative;
            n.negative = i;
        } else {
            n.kind = JsonNode::Kind::unsigned_int;
            n.unsigned_int = static_cast<std::uint64_t>(i);
        }
        return place(std::move(n));
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        JsonNode n;
        n.kind = JsonNode::Kind::unsigned_int;
        n.unsigned_int = u;
        return place(std::move(n));
    }
    bool on_double(double d, bj::string_view, bj::error_code&) {
        JsonNode n;
        n.kind = JsonNode::Kind::floating;
        n.floating = d;
        return place(std::move(n));
    }
    bool on_bool(bool b, bj::error_code&) {
        JsonNode n;
        n.kind = JsonNode::Kind::boolean;
        n.boolean = b;
        return place(std::move(n));
    }
    bool on_null(bj::error_code&) { return place(JsonNode{}); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

  private:
    bool open(JsonNode::Kind kind) {
        JsonNode n;
        n.kind = kind;
        stack_.push_back(std::move(n));
        return true;
    }
    // The node must leave the stack before place runs, so that the top of the stack is its parent
    // and not the node itself.
    bool close() {
        JsonNode n = std::move(stack_.back());
        stack_.pop_back();
        return place(std::move(n));
    }
    // Attaches a finished value to the innermost open container, or makes it the root when none is
    // open.
    bool place(JsonNode&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            return true;
        }
        JsonNode& parent = stack_.back();
        if (parent.kind == JsonNode::Kind::object) {
            // The last waiting key belongs to the innermost object. In {"a":{"b":1}} the keys a
            // and b are both waiting when 1 arrives; 1 takes b, and the inner object takes a when
            // it closes. Adding key and item together keeps the two vectors parallel.
            parent.keys.push_back(std::move(keys_.back()));
            keys_.pop_back();
        }
        parent.items.push_back(std::move(n));
        return true;
    }

    // Containers opened but not yet closed, outermost first.
    std::vector<JsonNode> stack_;
    // Keys whose values are not finished, one for each level of object nesting at most.
    std::vector<std::string> keys_;
    std::string key_;
    std::string string_;
};

}  // namespace

Result<JsonNode> parse_json_tree(std::string_view text, std::size_t max_depth) {
    bj::parse_options options;  // strict: no comments, no trailing commas, valid UTF-8
    options.max_depth = max_depth;
    bj::basic_parser<TreeHandler> parser(options);
    bj::error_code ec;
    // The false says no more input will follow, so text that is cut short is reported as an error
    // instead of leaving the parser waiting.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return Error(ec.message() + " at offset " + std::to_string(used));
    if (!parser.done()) return Error("incomplete JSON text");
    // The parser stops after one complete value, so a second value behind it would go unnoticed
    // without this test.
    if (used != text.size()) return Error("trailing characters at offset " + std::to_string(used));
    return std::move(parser.handler().root);
}

// Null means that the node is not an object, the key is absent, or the key occurs more than once.
// The pointer refers into object and is valid only while that node lives unchanged.
const JsonNode* unique_member(const JsonNode& object, std::string_view key) {
    if (object.kind != JsonNode::Kind::object) return nullptr;
    const JsonNode* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] != key) continue;
        // The scan goes on after a first match to find this case: {"a":1,"a":2} gives null for a.
        if (found != nullptr) return nullptr;
        found = &object.items[i];
    }
    return found;
}

std::string describe_json(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::null:
            return "null";
        case JsonNode::Kind::boolean:
            return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case JsonNode::Kind::negative:
            return "integer `" + std::to_string(node.negative) + "`";
        case JsonNode::Kind::unsigned_int:
            return "integer `" + std::to_string(node.unsigned_int) + "`";
        case JsonNode::Kind::floating: {
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, at most 24 characters, so 32 are enough.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, node.floating);
            return "floating point `" + std::string(buf, r.ptr) + "`";
        }
        case JsonNode::Kind::string:
            return "string \"" + node.text + "\"";
        case JsonNode::Kind::array:
            return "sequence";
        case JsonNode::Kind::object:
            return "map";
    }
    return "value";
}

}  // namespace quorvel::json
