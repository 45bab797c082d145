// The console line of a readMsg request: the client's metadata, any bytes, and the decoded
// request. Input (as FuzzedDataProvider reads it): the metadata's pairs, the request's
// bytes, and the number of pairs in the last byte.

#include "invariants.hpp"
#include "rpc/driver_service.hpp"
#include "runtime/console.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/stubs/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);  // see request_decode.cpp
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    rpc::CallInfo call{"/driver.DriverGrpc/readMsg", "ipv4:127.0.0.1:40000", {}};
    const auto pairs = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < pairs; ++i) {
        auto key = input.ConsumeRandomLengthString();
        auto value = input.ConsumeRandomLengthString();
        call.metadata.emplace_back(std::move(key), std::move(value));
    }
    // Every piece escaped is one line's worth of text that gives back the client's bytes
    // (quotes stay as they are: they cannot end a line).
    for (const auto& [key, value] : call.metadata) {
        for (const auto* text : {&key, &value}) {
            const auto shown = console::escaped(*text);
            FUZZ_CHECK(fuzz::is_printable_ascii(shown));
            FUZZ_CHECK(fuzz::unescape(shown, false) == *text);
        }
    }
    auto request = rpc::decode<driver::ReadMsg>(input.ConsumeRemainingBytesAsString());
    if (!request) return 0;
    FUZZ_CHECK(fuzz::is_printable_ascii(rpc::render_read_request(*request, call)));
    return 0;
}
