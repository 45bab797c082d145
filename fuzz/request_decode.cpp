// What the transport makes of a request's bytes before a handler sees them: rpc::decode for
// each request message of driver.proto. Input: a byte that picks the message, then the
// request's bytes.

#include "driver.pb.h"
#include "invariants.hpp"
#include "protocol/frame.hpp"
#include "rpc/endpoint.hpp"

#include <google/protobuf/stubs/logging.h>

namespace {

// Decodes; what is accepted encodes again to bytes that decode to the same message.
template <class Msg>
std::optional<Msg> decode_checked(const std::string& bytes) {
    auto decoded = rpc::decode<Msg>(bytes);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().text.starts_with(text::kDecodeFailure));
        return std::nullopt;
    }
    const auto encoded = rpc::encode(*decoded);
    const auto again = rpc::decode<Msg>(*encoded);
    FUZZ_CHECK(again && again->SerializeAsString() == *encoded);
    return std::move(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // protobuf logs every string field that is not UTF-8; the refusal is all that counts.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: decode_checked<driver::Empty>(bytes); break;
        case 1:
            // sendMsg's first steps on a decoded request: the check-sum kind and the frame.
            if (auto request = decode_checked<driver::SendMsg>(bytes)) {
                const qv::Bytes msg(request->msg().begin(), request->msg().end());
                const auto frame = qv::build_frame(msg, qv::check_sum_kind_of(request->check_sum_type()));
                FUZZ_CHECK(frame.ok() == (msg.size() <= qv::kFrameSize));
            }
            break;
        case 2: decode_checked<driver::ReadMsg>(bytes); break;
        case 3: decode_checked<driver::SetLight>(bytes); break;
    }
    return 0;
}
