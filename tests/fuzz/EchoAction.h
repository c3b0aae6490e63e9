#pragma once
// The one action of the harnesses' request tables: it puts its parameters into the answer, so
// whatever a client sends travels the whole way from the parsed request to the answer text.
#include <chrono>
#include <memory>
#include <thread>

#include "FuzzInput.h"
#include "UserInterface/requests/Action.h"
#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"

namespace tavrix::fuzz {

class EchoParams : public Action {
public:
    EchoParams() : Action("EchoParams") {
        name = "echoParams";
        tokenRequire(EtokenRequireLevel::NeverRequire);
        neverWaits(true);
    }
    void execute(Request& request, const ActionExtras&) override {
        request.add_to_Response(request.command.value("Params", Json::object()), {"Response"});
    }
};

// The interpreter of the harness process, with its own token table on a fixed clock.
inline InterpretInterface& echoInterpreter() {
    static TokenManager tokens([] { return 1.7e9; });
    static InterpretInterface the([] { return InterpretInterface::ActionList{std::make_shared<EchoParams>()}; },
                                  tokens);
    return the;
}

// The request port of the harness process on loopback, with the echo table; started once.
inline int echoRequestPort() {
    static const int port = [] {
        using namespace std::chrono_literals;
        ClientCommunication::Limits limits;
        limits.ioTimeout = 2s;
        limits.closeWait = 200ms;
        static ClientCommunication server(0, echoInterpreter(), limits);
        server.start();
        for (int i = 0; i < 500 && !server.isListening(); ++i) std::this_thread::sleep_for(10ms);
        FUZZ_CHECK(server.isListening());
        return server.port();
    }();
    return port;
}

}  // namespace tavrix::fuzz
