#pragma once
// The processors this process may run on: those of its affinity mask, fewer when its cgroups
// allow less CPU time than that ("cpu.max"). Threads and allocator arenas sized by the
// machine's count would outnumber what runs, and switch between each other for nothing.
#include <sched.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tavrix {

// The processors of `mask`, lowered to the smallest quota among `cpuMaxTexts` (each the text
// of a cgroup's "cpu.max": "max 100000" or "<quota> <period>"), rounded up; at least one.
// A text that cannot be read limits nothing.
unsigned usableProcessors(const cpu_set_t& mask, const std::vector<std::string_view>& cpuMaxTexts);

// The same for this process: its affinity mask and the "cpu.max" of its cgroup and of the
// cgroups above it (cgroup v2). Falls back to the machine's count when the mask is unknown.
unsigned usableProcessors();

}  // namespace tavrix
