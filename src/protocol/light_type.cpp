/*
 * Names a keyboard's light mode and maps the effect code in a light-effect answer to that mode.
 */
#include "protocol/light_type.hpp"

namespace qv {

std::string light_type_name(const LightType& type) {
    switch (type.kind) {
        case LightType::Kind::Music1: return "Music1";
        case LightType::Kind::Music2: return "Music2";
        // The display number is appended, so screen(0) gives "Screen(0)".
        case LightType::Kind::Screen: return "Screen(" + std::to_string(type.display) + ")";
        case LightType::Kind::Other: return "Other";
    }
    // Reached only for an enum value outside the four named ones.
    return "Other";
}

LightType light_type_of(std::span<const std::uint8_t> answer) {
    if (answer.size() < 2) return LightType::other();
    switch (answer[1]) {
        case 0x14: return LightType::music1();
        // The answer carries no display, so a screen mode always reads as display 0.
        case 0x15: return LightType::screen(0);
        case 0x16: return LightType::music2();
        default: return LightType::other();
    }
}

}  // namespace qv
