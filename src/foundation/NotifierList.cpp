/*
 * Fans each status call out to the members in order through eachMember, which catches what a
 * member throws and logs it before going on. Failures go straight to log_, not through the list,
 * so they do not come back as new status lines.
 */
#include "foundation/NotifierList.h"

#include "foundation/LoggerClass.h"

namespace tavrix {

NotifierList::NotifierList(std::initializer_list<NotifierInterface*> members, LoggerClass& log)
    : NotifierList(std::vector<NotifierInterface*>(members), log) {}

NotifierList::NotifierList(std::vector<NotifierInterface*> members, LoggerClass& log)
    : notifiers(std::move(members)), log_(log) {}

namespace {

// One member's failure must not keep the line from the others.
template <class F>
void eachMember(const std::vector<NotifierInterface*>& members, LoggerClass& log, F call) {
    // Members are dereferenced unchecked: none may be null, and each must outlive the list.
    for (NotifierInterface* member : members) {
        try {
            call(*member);
        } catch (const std::exception& e) {
            log.error("Status line sink failed:", e);
        } catch (...) {
            log.error("Status line sink failed: unknown error");
        }
    }
}

}  // namespace

void NotifierList::showNotifier() {
    eachMember(notifiers, log_, [](NotifierInterface& n) { n.showNotifier(); });
}

void NotifierList::addMessage(const std::string& m) {
    eachMember(notifiers, log_, [&](NotifierInterface& n) { n.addMessage(m); });
}

}  // namespace tavrix
