#pragma once

// Just enough JSON for the client's output: one object on one line, fields in the order
// they are added.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ctl {

// A string as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    template <class Int>
        requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
    JsonObject& add(std::string_view key, Int value) {
        return add_json(key, std::to_string(value));
    }
    JsonObject& add(std::string_view key, double value);  // null when not finite
    JsonObject& add(std::string_view key, bool value);
    JsonObject& add_null(std::string_view key);
    // An optional number: the number, or null.
    template <class Number>
    JsonObject& add(std::string_view key, std::optional<Number> value) {
        return value ? add(key, *value) : add_null(key);
    }
    JsonObject& add(std::string_view key, std::optional<bool> value) {
        return value ? add(key, *value) : add_null(key);
    }
    JsonObject& add(std::string_view key, const JsonObject& value) { return add_json(key, value.text()); }
    JsonObject& add(std::string_view key, const std::vector<JsonObject>& values);

    std::string text() const { return "{" + fields_ + "}"; }

private:
    JsonObject& add_json(std::string_view key, std::string_view json);
    std::string fields_;
};

}  // namespace ctl
