#pragma once
// The one action of the harnesses' request tables: it puts its parameters into the answer, so
// whatever a client sends travels the whole way from the parsed request to the answer text.
#include <memory>

#include "UserInterface/Action.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TokenManager.h"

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

}  // namespace tavrix::fuzz
