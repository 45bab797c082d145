/*
 * Builds one-line JSON text by plain string concatenation. json_string quotes and escapes a
 * string, and JsonObject keeps its fields as comma-joined key:value text that text() wraps in
 * braces. Every add overload turns its value into JSON text and passes it to add_json, so fields
 * come out in call order, and a repeated key is written twice.
 */
#include "json.hpp"

#include <cmath>
#include <cstdio>

namespace ctl {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::add_json(std::string_view key, std::string_view json) {
    // A comma goes only between fields, never before the first.
    if (!fields_.empty()) fields_.push_back(',');
    fields_ += json_string(key);
    fields_.push_back(':');
    fields_ += json;
    return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::string_view value) { return add_json(key, json_string(value)); }

JsonObject& JsonObject::add(std::string_view key, double value) {
    // Infinity and NaN have no JSON form, so they become null. Finite values print with up to 10
    // significant digits, e.g. 0.25 as 0.25.
    if (!std::isfinite(value)) return add_null(key);
    char number[32];
    std::snprintf(number, sizeof number, "%.10g", value);
    return add_json(key, number);
}

JsonObject& JsonObject::add(std::string_view key, bool value) { return add_json(key, value ? "true" : "false"); }

JsonObject& JsonObject::add_null(std::string_view key) { return add_json(key, "null"); }

JsonObject& JsonObject::add(std::string_view key, const std::vector<JsonObject>& values) {
    std::string array = "[";
    for (const auto& value : values) {
        if (array.size() > 1) array.push_back(',');
        array += value.text();
    }
    return add_json(key, array + "]");
}

}  // namespace ctl
