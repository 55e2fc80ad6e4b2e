/*
 * Turns one line of JSON text into an Object of its top-level members, or into nothing at the
 * first byte that breaks the grammar. ReadObject makes a Reader for a single pass; its private
 * methods are a recursive descent over one shared cursor, m_at, and those that accept something
 * leave it just past what they took. A false from one of them goes straight up and ends the read,
 * so none of them restores the cursor or clears a half-filled output. Value and Object then answer
 * lookups from their own copies of the data.
 */
#include "cli/JsonRead.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Relies on the caller for a valid code point: ReadEscape has already joined or refused
// surrogates, so nothing from 0xD800 to 0xDFFF arrives here. The shifts bind tighter than | and &.
// For U+00E9 the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string* out, std::uint32_t code) {
    const auto put = [out](std::uint32_t byte) { out->push_back(static_cast<char>(byte)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | code >> 6);
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | code >> 12);
        put(0x80 | (code >> 6 & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | code >> 18);
        put(0x80 | (code >> 12 & 0x3F));
        put(0x80 | (code >> 6 & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

// `number` as a T when it is whole and T holds it; the bounds are powers of two, exact as
// doubles, so the comparison itself cannot round a value into range.
template <typename T> std::optional<T> Whole(double number) {
    constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
    // Negating the minimum gives the first value past the top: for 64 bits 2^63 itself is refused,
    // while the maximum, 2^63 - 1, has no exact double to compare with. A NaN fails the
    // comparisons, and the negation turns that into a refusal. The range is checked before the
    // cast, which is undefined for a value out of range.
    if (!(number >= kLow && number < -kLow) || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<T>(number);
}

// Good for one Document call, as the cursor is not rewound. It only views the text, which must
// outlive it; keys and strings are copied into the result.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::optional<Object> Document() {
        if (m_text.starts_with(kByteOrderMark))
            m_at = kByteOrderMark.size();
        SkipSpace();
        Object object;
        if (!Take('{') || !ReadMembers(&object, 1))
            return std::nullopt;
        SkipSpace();
        // Anything left over, a second object on the line included, refuses the whole line, though
        // the first object was read in full.
        if (m_at != m_text.size())
            return std::nullopt;
        return object;
    }

private:
    // The next byte, or -1 at the end (a NUL in the text is a byte like any other).
    int Peek() const {
        // Without the cast, a byte 0xFF would look like the -1 of the end where char is signed.
        return m_at < m_text.size() ? static_cast<unsigned char>(m_text[m_at]) : -1;
    }
    bool Take(char c) {
        if (Peek() != static_cast<unsigned char>(c))
            return false;
        ++m_at;
        return true;
    }
    void SkipSpace() {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')
            ++m_at;
    }
    bool Digits() {
        const std::size_t start = m_at;
        while (Peek() >= '0' && Peek() <= '9')
            ++m_at;
        return m_at > start;
    }

    // The members of an object whose '{' is taken, `depth` containers deep; `into` null: the
    // object is only checked.
    bool ReadMembers(Object* into, int depth) {
        SkipSpace();
        if (Take('}'))
            return true;
        // The empty object is dealt with above, so from here a key is required each time round;
        // that is also what refuses the trailing comma in {"a":1,}.
        for (;;) {
            SkipSpace();
            std::string key;
            if (!ReadString(&key))
                return false;
            SkipSpace();
            if (!Take(':'))
                return false;
            SkipSpace();
            Value value;
            if (!ReadValue(&value, depth))
                return false;
            if (into)
                into->Add(std::move(key), std::move(value));
            SkipSpace();
            if (Take('}'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    bool ReadElements(int depth) {
        SkipSpace();
        if (Take(']'))
            return true;
        for (;;) {
            SkipSpace();
            Value ignored;
            if (!ReadValue(&ignored, depth))
                return false;
            SkipSpace();
            if (Take(']'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    // One value inside a container `depth` deep; a container in it counts one deeper.
    bool ReadValue(Value* out, int depth) {
        switch (Peek()) {
        case '{':
        case '[': {
            // The outermost object is depth 1, so with kMaxDepth at 64 the 64th nested container
            // is still read and the 65th is refused, before the recursion that would read it.
            if (depth >= kMaxDepth)
                return false;
            const bool object = m_text[m_at++] == '{';
            out->type = object ? Value::Type::Object : Value::Type::Array;
            return object ? ReadMembers(nullptr, depth + 1) : ReadElements(depth + 1);
        }
        case '"':
            out->type = Value::Type::String;
            return ReadString(&out->string);
        case 't':
            out->type = Value::Type::Bool;
            out->boolean = true;
            return Word("true");
        case 'f':
            out->type = Value::Type::Bool;
            return Word("false");
        case 'n':
            return Word("null");
        // Any other byte lands here, the -1 of the end too; ReadNumber refuses those for want of a
        // digit.
        default:
            out->type = Value::Type::Number;
            return ReadNumber(out);
        }
    }

    bool Word(std::string_view word) {
        // substr cuts short at the end of the text, so a truncated "tru" just compares unequal.
        // What follows the word is left to the caller: in "truex" the word passes and the x then
        // fails as neither comma nor closing bracket.
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool ReadNumber(Value* out) {
        const std::size_t start = m_at;
        Take('-');
        // A leading zero stands alone: in 012 only the 0 is taken, and the caller then stops at
        // the 1, where it wants a comma or a closing bracket.
        if (!Take('0') && !Digits())
            return false;
        bool integral = true;
        if (Take('.')) {
            integral = false;
            if (!Digits())
                return false;
        }
        if (Take('e') || Take('E')) {
            integral = false;
            if (!Take('+'))
                Take('-');
            if (!Digits())
                return false;
        }
        // The grammar is checked above; from_chars only converts (no locale, no exceptions),
        // and refuses what a double cannot hold: overflow, and underflow to zero.
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_at;
        const auto converted = std::from_chars(first, last, out->number);
        if (converted.ec != std::errc() || converted.ptr != last)
            return false;
        std::int64_t integer = 0;
        if (integral) {
            // Converted again from the digits, because a double holds every integer only up to
            // 2^53: 9007199254740993 would come back ending in 992. Digits past 64 bits are no
            // error here; integer stays empty and number holds the nearest double.
            const auto exact = std::from_chars(first, last, integer);
            if (exact.ec == std::errc() && exact.ptr == last)
                out->integer = integer;
        }
        return true;
    }

    bool Hex4(std::uint32_t* unit) {
        if (m_text.size() - m_at < 4)
            return false;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        *unit = value;
        return true;
    }

    // After a backslash.
    bool ReadEscape(std::string* out) {
        if (m_at == m_text.size())
            return false;
        const char c = m_text[m_at++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out->push_back(c);
            return true;
        case 'b':
            out->push_back('\b');
            return true;
        case 'f':
            out->push_back('\f');
            return true;
        case 'n':
            out->push_back('\n');
            return true;
        case 'r':
            out->push_back('\r');
            return true;
        case 't':
            out->push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t code = 0;
        // A low half with no high half before it is refused at once.
        if (!Hex4(&code) || (code >= 0xDC00 && code <= 0xDFFF))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A character past U+FFFF: its high half here, the low half must follow at once.
            std::uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, code);
        return true;
    }

    // Appends without clearing, so the caller hands in an empty string.
    bool ReadString(std::string* out) {
        if (!Take('"'))
            return false;
        while (m_at < m_text.size()) {
            const int c = Peek();
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                ++m_at;
                if (!ReadEscape(out))
                    return false;
                continue;
            }
            if (c < 0x20)
                return false;
            const std::size_t length = Utf8Length(m_text.substr(m_at));
            if (length == 0)
                return false;
            out->append(m_text.substr(m_at, length));
            m_at += length;
        }
        return false;
    }

    std::string_view m_text;
    // Never passes m_text.size(): the subtraction in Hex4 would wrap and substr would throw if it
    // did.
    std::size_t m_at = 0;
};

} // namespace

std::size_t Utf8Length(std::string_view s) {
    const auto byte = [s](std::size_t i) {
        // Past the end this gives 0, which is below any continuation byte, so a sequence cut off
        // by the end fails the range checks without a length test of its own.
        return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80; // the second byte's range, narrower after some leads
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // be past U+10FFFF.
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

int Value::ToInt(int fallback) const {
    if (type != Type::Number)
        return fallback;
    // The exact integer decides when there is one: 3000000000 fits 64 bits but not a 32-bit int,
    // so it gives the fallback. Otherwise the double is asked, so 1e3 gives 1000 and 2.5 the
    // fallback.
    if (integer)
        return *integer >= std::numeric_limits<int>::min() &&
                       *integer <= std::numeric_limits<int>::max()
                   ? static_cast<int>(*integer)
                   : fallback;
    return Whole<int>(number).value_or(fallback);
}

std::int64_t Value::ToInt64(std::int64_t fallback) const {
    if (type != Type::Number)
        return fallback;
    return integer ? *integer : Whole<std::int64_t>(number).value_or(fallback);
}

double Value::ToDouble(double fallback) const {
    return type == Type::Number ? number : fallback;
}

// Searching from the back makes the last repeat win, though Add keeps them all. The pointer leads
// into m_members, so a later Add may leave it dangling.
const Value* Object::Find(std::string_view key) const {
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

std::optional<Object> ReadObject(std::string_view text) {
    return Reader(text).Document();
}

} // namespace json
