#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// What a keyboard's lighting follows.
struct LightType {
    enum class Kind { Music1 = 0, Music2 = 1, Screen = 2, Other = 3 } kind = Kind::Other;
    std::uint32_t display = 0;  // Screen only

    static LightType music1() { return {Kind::Music1}; }
    static LightType music2() { return {Kind::Music2}; }
    static LightType screen(std::uint32_t display) { return {Kind::Screen, display}; }
    static LightType other() { return {Kind::Other}; }
    bool operator==(const LightType&) const = default;
};

// "Music1", "Music2", "Screen(1)", "Other".
std::string light_type_name(const LightType& type);

// The mode a keyboard reports in answer byte 1 of its light-effect query; an answer too
// short to hold it counts as a failed query.
LightType light_type_of(std::span<const std::uint8_t> answer);

}  // namespace qv
