// The JSON reader on whatever a worker (or anything else on its pipe) writes: no crash, no
// overflow, and what it reads is well-formed UTF-8 that reads back the same when written again
// with every character past ASCII escaped. A document read stays read with whitespace after it,
// and is refused with anything else after it.
#include "LinkReply.h"
#include "cli/JsonRead.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using fuzz::Check;

// The code points of well-formed UTF-8 `text`, decoded here independently of the reader; a
// malformed sequence is a broken invariant.
std::u32string Decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        Check(lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4), "a UTF-8 lead byte");
        Check(i + length <= text.size(), "a whole UTF-8 sequence");
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            Check((next & 0xC0) == 0x80, "a UTF-8 continuation byte");
            code = code << 6 | (next & 0x3F);
        }
        constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        Check(length == 1 || code >= kShortest[length], "the shortest UTF-8 form");
        Check(code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF), "a Unicode scalar value");
        out.push_back(code);
        i += length;
    }
    return out;
}

// `text` as a JSON string with everything but printable ASCII as \u escapes (pairs past U+FFFF).
std::string Escaped(std::string_view text) {
    std::string out = "\"";
    char unit[16];
    const auto put = [&](unsigned code) {
        std::snprintf(unit, sizeof unit, "\\u%04x", code);
        out += unit;
    };
    for (const char32_t code : Decode(text)) {
        if (code >= 0x10000) {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else if (code < 0x20 || code >= 0x7F || code == '"' || code == '\\') {
            put(code);
        } else {
            out += static_cast<char>(code);
        }
    }
    return out + "\"";
}

// The top members written again: strings escaped, numbers exact, containers empty.
std::string Rewritten(const json::Object& object) {
    std::string out = "{";
    for (const auto& [key, value] : object.Members()) {
        out += (out.size() > 1 ? "," : "") + Escaped(key) + ":";
        char number[40];
        switch (value.type) {
        case json::Value::Type::Null:
            out += "null";
            break;
        case json::Value::Type::Bool:
            out += value.boolean ? "true" : "false";
            break;
        case json::Value::Type::Number:
            if (value.integer)
                std::snprintf(number, sizeof number, "%" PRId64, *value.integer);
            else
                std::snprintf(number, sizeof number, "%.17g", value.number);
            out += number;
            break;
        case json::Value::Type::String:
            out += Escaped(value.string);
            break;
        case json::Value::Type::Array:
            out += "[]";
            break;
        case json::Value::Type::Object:
            out += "{}";
            break;
        }
    }
    return out + "}";
}

// A value read again from Rewritten(): a whole double may come back as an integer too.
bool Same(const json::Value& first, const json::Value& again) {
    return first.type == again.type && first.boolean == again.boolean &&
           first.string == again.string &&
           (first.type != json::Value::Type::Number ||
            (first.number == again.number && (!first.integer || first.integer == again.integer)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<json::Object> read = json::ReadObject(text);
    if (!read)
        return 0;
    for (const auto& [key, value] : read->Members())
        if (value.integer)
            Check(static_cast<double>(*value.integer) == value.number,
                  "the integer and the double agree");

    const std::optional<json::Object> again = json::ReadObject(Rewritten(*read));
    Check(again.has_value(), "the rewritten object reads");
    Check(again->Members().size() == read->Members().size(), "as many members read back");
    for (std::size_t i = 0; i < read->Members().size(); ++i) {
        Check(again->Members()[i].first == read->Members()[i].first, "each key reads back");
        Check(Same(read->Members()[i].second, again->Members()[i].second), "each value reads back");
    }

    Check(json::ReadObject(text + " \r\n\t").has_value(), "whitespace after is allowed");
    Check(!json::ReadObject(text + "x").has_value(), "garbage after is refused");
    Check(!json::ReadObject(text + "{}").has_value(), "a second object is refused");
    return 0;
}
