#pragma once
// The command line's JSON values and their compact writer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolmo::json {

struct Value;

// Ordered key/value pairs, written in insertion order.
struct Object {
    std::vector<std::pair<std::string, Value>> pairs;
    // Appends a pair without looking for an existing key.
    Object& set(std::string key, Value value);
};

struct Value {
    struct Null {};
    using Array = std::vector<Value>;
    std::variant<Null, bool, std::int64_t, std::uint64_t, std::string, Array, Object> v;

    Value() : v(Null{}) {}
    Value(std::nullptr_t) : v(Null{}) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v(i) {}
    Value(std::uint64_t u) : v(u) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}

    static Value text(std::string_view s) { return Value(std::string(s)); }
    static Value array_of(const std::vector<std::string>& texts);

    // Appends the compact JSON text of the value to `out`.
    void write(std::string& out) const;
    std::string dump() const;
};

// Appends one JSON string literal for `text`.
void escape(std::string& out, std::string_view text);

}  // namespace tolmo::json
