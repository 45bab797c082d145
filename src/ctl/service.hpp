#pragma once

// The service as the client sees it: driver.DriverGrpc over plaintext HTTP/2, each call's
// failure turned into the one line and exit status the client ends with.

#include "driver.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

namespace ctl {

// Exit statuses, as the manual page lists them.
inline constexpr int kRefused = 1;  // the service refused or failed the request
inline constexpr int kBadArguments = 2;
inline constexpr int kUnreachable = 3;  // nothing answers at the address
inline constexpr int kNoDevice = 4;     // the service has no device at the path

struct Failure {
    int status = kRefused;
    std::string message;  // one line, without the program's name
};

template <class T>
using Outcome = std::variant<T, Failure>;

class Service {
public:
    explicit Service(const std::string& address);

    const std::string& address() const { return address_; }
    driver::DriverGrpc::Stub& stub() { return *stub_; }

    // The first list of watchDevList: the devices open now.
    Outcome<driver::DeviceList> devices();
    // sendMsg; `check_sum_type` as the wire has it.
    Outcome<std::monostate> send(const std::string& path, const std::string& frame, int check_sum_type);
    // readMsg: the answer's bytes.
    Outcome<std::string> read(const std::string& path);
    Outcome<std::monostate> set_light(const std::string& path, int light_type, std::uint32_t display);

    // The failure a call's status stands for.
    Failure failure(const grpc::Status& status) const;

private:
    std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds limit) const;

    std::string address_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<driver::DriverGrpc::Stub> stub_;
};

// Sets up a context for a stream that lasts until cancelled.
std::unique_ptr<grpc::ClientContext> stream_context();

}  // namespace ctl
