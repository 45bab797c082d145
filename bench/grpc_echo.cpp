// A bare grpc++ callback service answering sendMsg at once: the yardstick that the
// service's own sendMsg is measured against. Usage: grpc_echo [port], 3899 by default.

#include "driver.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <string>

namespace {

class Echo final : public driver::DriverGrpc::CallbackService {
    grpc::ServerUnaryReactor* sendMsg(grpc::CallbackServerContext* context, const driver::SendMsg*,
                                      driver::SendMsgRes*) override {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "3899";
    Echo echo;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials());
    builder.RegisterService(&echo);
    auto server = builder.BuildAndStart();
    if (!server) return 1;
    server->Wait();
}
