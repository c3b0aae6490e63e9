#pragma once
// A status-line sink that hands every call on to its members, in order.
#include <initializer_list>
#include <vector>

#include "foundation/NotifierInterface.h"

namespace tavrix {

class LoggerClass;

class NotifierList : public NotifierInterface {
public:
    // The members are referred to, not owned. A member that fails is logged on `log`
    // and the members after it still get the call.
    NotifierList(std::initializer_list<NotifierInterface*> members, LoggerClass& log);
    NotifierList(std::vector<NotifierInterface*> members, LoggerClass& log);

    void showNotifier() override;
    void addMessage(const std::string& m) override;

    const std::vector<NotifierInterface*> notifiers;

private:
    LoggerClass& log_;
};

}  // namespace tavrix
