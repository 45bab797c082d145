/*
 * Wraps the driver's gRPC stub for the client: each method builds a request and runs it under a
 * fresh deadline. It returns either the reply or a Failure that holds an exit status and one line
 * of text. Transport errors go through failure(), while an error string inside a successful reply
 * goes through refusal(). The constructor builds the channel and stub that every call shares.
 */
#include "service.hpp"

#include "contract/texts.hpp"

namespace ctl {
namespace {

// Unary calls wait this long: a receiver's keyboard can take seconds to get ready.
constexpr std::chrono::seconds kCallLimit{30};

// Only an exact match with the path-not-found text gives kNoDevice (4); any other error string
// from the service gives kRefused (1) with that text appended.
Failure refusal(const std::string& path, const std::string& err) {
    if (err == text::kPathNotFound) return {kNoDevice, "no device at '" + path + "'; qv-ctl devices lists them"};
    return {kRefused, "the service refused: " + err};
}

}  // namespace

Service::Service(const std::string& address) : address_(address) {
    grpc::ChannelArguments arguments;
    // The service is on this machine: a proxy from the environment would only be in the way.
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // Plaintext credentials: no TLS is set up on this channel.
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
    stub_ = driver::DriverGrpc::NewStub(channel_);
}

// The deadline is fixed from now, so a context made before a slow step still gives the call the
// full limit, e.g. 30 s from when the call is issued.
std::unique_ptr<grpc::ClientContext> Service::context(std::chrono::seconds limit) const {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + limit);
    return context;
}

// No deadline is set, so the stream lasts until its context is cancelled.
std::unique_ptr<grpc::ClientContext> stream_context() { return std::make_unique<grpc::ClientContext>(); }

// Any code not listed maps to kRefused and carries its number, e.g. NOT_FOUND appears as "(gRPC
// status 5)".
Failure Service::failure(const grpc::Status& status) const {
    switch (status.error_code()) {
        case grpc::StatusCode::UNAVAILABLE:
            return {kUnreachable, "cannot reach the service at " + address_ +
                                      " (is it running? systemctl --user status qv-driver.service)"};
        case grpc::StatusCode::DEADLINE_EXCEEDED: return {kRefused, "the service did not answer in time"};
        case grpc::StatusCode::PERMISSION_DENIED: return {kRefused, "the service refused: " + status.error_message()};
        default:
            return {kRefused, "the call failed: " + status.error_message() + " (gRPC status " +
                                  std::to_string(static_cast<int>(status.error_code())) + ")"};
    }
}

Outcome<driver::DeviceList> Service::devices() {
    auto call_context = context(std::chrono::seconds(10));
    auto reader = stub_->watchDevList(call_context.get(), driver::Empty{});
    driver::DeviceList list;
    if (reader->Read(&list)) {
        // Cancelling after the first list keeps Finish from waiting for later updates; the
        // cancelled status that Finish then returns is ignored.
        call_context->TryCancel();
        (void)reader->Finish();
        return list;
    }
    auto status = reader->Finish();
    // A stream that closes cleanly before sending any list still counts as a refusal.
    if (status.ok()) return Failure{kRefused, "the service ended the device list without sending it"};
    return failure(status);
}

Outcome<std::monostate> Service::send(const std::string& path, const std::string& frame, int check_sum_type) {
    driver::SendMsg request;
    request.set_device_path(path);
    request.set_msg(frame);
    request.set_check_sum_type(check_sum_type);
    driver::SendMsgRes response;
    // The temporary context lives until the end of this full expression, so it outlasts the
    // blocking call.
    auto status = stub_->sendMsg(context(kCallLimit).get(), request, &response);
    if (!status.ok()) return failure(status);
    if (!response.err().empty()) return refusal(path, response.err());
    return std::monostate{};
}

Outcome<std::string> Service::read(const std::string& path) {
    driver::ReadMsg request;
    request.set_device_path(path);
    driver::ReadMsgRes response;
    auto status = stub_->readMsg(context(kCallLimit).get(), request, &response);
    if (!status.ok()) return failure(status);
    if (!response.err().empty()) return refusal(path, response.err());
    return response.msg();
}

Outcome<std::monostate> Service::set_light(const std::string& path, int light_type, std::uint32_t display) {
    driver::SetLight request;
    request.set_device_path(path);
    request.set_light_type(light_type);
    request.set_screen_id(display);
    driver::Empty response;
    // The reply is Empty, so only the transport status can report a failure here.
    auto status = stub_->setLightType(context(kCallLimit).get(), request, &response);
    if (!status.ok()) return failure(status);
    return std::monostate{};
}

}  // namespace ctl
