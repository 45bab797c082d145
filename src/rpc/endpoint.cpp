#include "rpc/endpoint.hpp"

#include <zlib.h>

#include <array>

namespace rpc {
namespace {

// A message compressed by its client (gzip, or deflate's zlib stream): the server hands
// messages on as they came (per-message decompression is off), and gRPC keeps the
// message's compressed flag to itself, so the stream's own format tells. Neither header
// starts a valid request (gzip's first byte is a field of wire type 7; a zlib header is
// field 15, which no request has), and the stream must inflate without an error for as
// far as it is read.
bool compressed(const std::string& bytes) {
    if (bytes.size() < 2) return false;
    const auto first = static_cast<unsigned char>(bytes[0]), second = static_cast<unsigned char>(bytes[1]);
    const bool gzip = first == 0x1F && second == 0x8B;
    const bool zlib = (first & 0x0F) == 8 && (first >> 4) <= 7 && (first << 8 | second) % 31 == 0;
    if (!gzip && !zlib) return false;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return false;  // 15 + 32: either header
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<Bytef, 4096> out;
    int status = Z_OK;
    // A few kilobytes are enough to tell; a message that inflates to much more is not read on.
    for (int rounds = 0; rounds < 16 && status == Z_OK; ++rounds) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
    }
    inflateEnd(&stream);
    return status == Z_OK || status == Z_STREAM_END;
}

}  // namespace

std::optional<grpc::Status> Endpoint::refusal(grpc::CallbackServerContext* context,
                                              const std::optional<std::string>& bytes) {
    if (auto refused = admission_(context->peer())) return refused;
    if (!bytes) return grpc::Status(grpc::StatusCode::INTERNAL, "missing request message");
    if (compressed(*bytes)) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text::kCompressedMessage);
    return std::nullopt;
}

grpc::ServerUnaryReactor* Endpoint::unary(grpc::CallbackServerContext* context, const char* method,
                                          const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                          const UnaryMethod& handler) {
    auto bytes = request_bytes(*request);
    if (auto refused = refusal(context, bytes)) return RefusedCall<grpc::ServerUnaryReactor>::start(*refused);
    CallInfo info{std::string("/driver.DriverGrpc/") + method, context->peer(), {}};
    for (const auto& [key, value] : context->client_metadata())
        info.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    auto call = std::make_shared<UnaryCall>(std::move(info), std::move(*bytes), response);
    auto* reactor = call->start();
    handler(std::move(call));
    return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* Endpoint::stream(grpc::CallbackServerContext* context,
                                                             const grpc::ByteBuffer* request,
                                                             const StreamMethod& method) {
    auto bytes = request_bytes(*request);
    if (auto refused = refusal(context, bytes))
        return RefusedCall<grpc::ServerWriteReactor<grpc::ByteBuffer>>::start(*refused);
    auto call = std::make_shared<StreamCall>(method.hub->backlog(), method.hub->when_full());
    if (auto opened = method.open(*bytes, call); !opened)
        return RefusedCall<grpc::ServerWriteReactor<grpc::ByteBuffer>>::start(
            grpc::Status(grpc::StatusCode::INTERNAL, opened.error().text));
    return call->start();
}

}  // namespace rpc
