// The bare echo on its own, for load generators such as h2load. Usage: grpc_echo [port],
// 3899 by default.

#include "echo_service.hpp"

#include <string>

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "3899";
    EchoService echo;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials());
    builder.RegisterService(&echo);
    auto server = builder.BuildAndStart();
    if (!server) return 1;
    server->Wait();
}
