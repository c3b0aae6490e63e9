/*
 * Unless a sender overrides this, its channels count as having receivers.
 */
#include "UserInterface/channels/sendToChannelInterface.h"

namespace tavrix {

bool sendToChannelInterface::isEmpty(const std::string&) { return false; }

}  // namespace tavrix
