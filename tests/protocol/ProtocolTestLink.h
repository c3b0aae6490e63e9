#pragma once
// Moved to tests/support/, where the rigs that several folders use live.
#include "support/ProtocolTestLink.h"
