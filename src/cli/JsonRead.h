// A strict JSON reader (RFC 8259) for one object per line, as the fleet's parent reads its
// workers' events. Only the top object's members are kept; arrays and objects inside it are
// checked and then skipped, as no event of ours needs them. Private to the command line.
//
// What it refuses, so that a line is either read whole or not at all:
//   - anything but one object, with only whitespace around it (a UTF-8 byte order mark may come
//     first);
//   - nesting deeper than kMaxDepth, so that no line can run the stack out;
//   - invalid UTF-8, unescaped control characters, unknown escapes and unpaired surrogates in
//     strings (\uXXXX escapes come out as UTF-8);
//   - numbers outside the grammar, or too large or too small to be told from infinity or zero.
// A key given twice takes its last value. A string keeps every character as written, a U+FEFF at
// its start too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

inline constexpr int kMaxDepth = 64;

// The length of the well-formed UTF-8 sequence `s` starts with (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 if it does not start with one.
std::size_t Utf8Length(std::string_view s);

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    // The number exactly, when it is written as an integer that fits in 64 bits.
    std::optional<std::int64_t> integer;
    std::string string; // UTF-8

    bool IsNumber() const { return type == Type::Number; }
    // Qt's QJsonValue conversions, whose results the events were always read with: a number
    // that the type cannot hold exactly (a fraction, out of range) gives the fallback, as does
    // anything that is not a number; a string's text, or empty for anything else.
    int ToInt(int fallback = 0) const;
    std::int64_t ToInt64(std::int64_t fallback = 0) const;
    double ToDouble(double fallback = 0) const;
    std::string ToString() const { return type == Type::String ? string : std::string(); }
};

class Object {
public:
    // The value of `key`, the last one if given twice; null if absent.
    const Value* Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }
    // The members in the order written, repeats included.
    const std::vector<std::pair<std::string, Value>>& Members() const { return m_members; }
    void Add(std::string key, Value value) {
        m_members.emplace_back(std::move(key), std::move(value));
    }

private:
    std::vector<std::pair<std::string, Value>> m_members;
};

// The object `text` holds, or empty for anything else. Never throws but for lack of memory.
std::optional<Object> ReadObject(std::string_view text);

} // namespace json
