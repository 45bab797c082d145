// Answers of a keyboard's command interface that the service reads itself: the id (0x8F),
// the state of a receiver's keyboard (0xFB), the receiver probe (0xFD) and the light
// effect, this one of any length.

#include "invariants.hpp"
#include "protocol/frame.hpp"
#include "protocol/light_type.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::Frame answer{};
    std::copy_n(data, std::min(size, answer.size()), answer.begin());

    // Bytes 1..4, least significant first; behind a receiver with bit 31 set.
    const auto wired_id = qv::device_id_of(answer, false);
    const auto receiver_id = qv::device_id_of(answer, true);
    FUZZ_CHECK((wired_id & 0xFF) == answer[1] && (wired_id >> 24) == answer[4]);
    FUZZ_CHECK(receiver_id == (wired_id | 0x80000000u));

    const auto state = qv::parse_fb_state(answer);
    FUZZ_CHECK(state.battery == answer[1]);
    FUZZ_CHECK(!state.reply_ready || answer[0] == 1);

    FUZZ_CHECK(!qv::is_receiver_answer(answer) || (answer[0] == 0xAA && answer[1] == 0x55));

    const auto light = qv::light_type_of(std::span(data, size));
    FUZZ_CHECK(size >= 2 || light == qv::LightType::other());
    FUZZ_CHECK(light.kind != qv::LightType::Kind::Screen || light.display == 0);
    FUZZ_CHECK(!qv::light_type_name(light).empty());
    return 0;
}
