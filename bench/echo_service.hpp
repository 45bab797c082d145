#pragma once
// A bare grpc++ callback service answering sendMsg at once: the yardstick that the
// service's own sendMsg is measured against.

#include "driver.grpc.pb.h"

#include <grpcpp/grpcpp.h>

class EchoService final : public driver::DriverGrpc::CallbackService {
    grpc::ServerUnaryReactor* sendMsg(grpc::CallbackServerContext* context, const driver::SendMsg*,
                                      driver::SendMsgRes*) override {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};
