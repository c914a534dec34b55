/*
 * Turns a tree of Value objects into compact JSON text, appended to a string the caller owns.
 * Value::write and dump both enter write_value, which picks a branch by the type the variant holds
 * and recurses for nested arrays and, through write_object, for objects. Strings and object keys
 * alike pass through escape. Recursion goes as deep as the values are nested.
 */
#include "json.hpp"

#include <charconv>
#include <type_traits>

namespace tolmo::json {

namespace {

// Which bytes need an escape: every control character, the quote and the backslash. Bytes of
// 127 and above (DEL and all of UTF-8's multi-byte sequences) pass through unchanged.
constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

template <class N>
void append_number(std::string& out, N n) {
    // The longest 64-bit texts take 20 characters, such as -9223372036854775808. to_chars writes
    // no terminator, so `end` alone marks where the digits stop.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buffer, end);
}

// Declared ahead because write_object and write_value call each other.
void write_value(std::string& out, const Value& value);

void write_object(std::string& out, const Object& object) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object.pairs) {
        if (!first) out += ',';
        first = false;
        escape(out, key);
        out += ':';
        write_value(out, value);
    }
    out += '}';
}

void write_value(std::string& out, const Value& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Value::Null>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t>) {
                append_number(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                escape(out, v);
            } else if constexpr (std::is_same_v<T, Value::Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i != 0) out += ',';
                    write_value(out, v[i]);
                }
                out += ']';
            } else {
                // Object is the one alternative left here, so a type added to the variant needs
                // its own branch above.
                write_object(out, v);
            }
        },
        value.v);
}

}  // namespace

// Returns the object itself so calls can be chained. A key set twice is written twice.
Object& Object::set(std::string key, Value value) {
    pairs.emplace_back(std::move(key), std::move(value));
    return *this;
}

Value Value::array_of(const std::vector<std::string>& texts) {
    Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return Value(std::move(array));
}

void Value::write(std::string& out) const {
    write_value(out, *this);
}

std::string Value::dump() const {
    std::string out;
    write(out);
    return out;
}

void escape(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    // For a"b the loop stops at i = 1, copies a, moves `run` to 2 and adds the escape; the append
    // after the loop then copies b.
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        // Copy the plain run in one piece, then the escape.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

}  // namespace tolmo::json
