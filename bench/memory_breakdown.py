#!/usr/bin/env python3
"""Where a running service's resident memory is: the allocator's arenas (what they hold and
what lies free in them), thread stacks, other anonymous mappings and each mapped file.
Run by hand (restart_cost.sh runs it with RESTART_BREAKDOWN=1); it attaches gdb for a moment
to have the allocator describe its arenas:
    bench/memory_breakdown.py <pid>
"""
import os
import re
import subprocess
import sys
import tempfile


def mappings(pid):
    """(name, size kB, resident kB, anonymous kB) of each mapping."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                current = {"name": head.group(1).strip(), "Size": 0, "Rss": 0, "Anonymous": 0}
                out.append(current)
                continue
            field = re.match(r"^(Size|Rss|Anonymous):\s+(\d+) kB", line)
            if field and current is not None:
                current[field.group(1)] = int(field.group(2))
    return out


def arenas(pid):
    """(number, bytes the arena has from the system, bytes free in it) of each arena."""
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        path = f.name
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch",
                        "-ex", f'set $f = (void*)fopen("{path}", "w")',
                        "-ex", "call (int)malloc_info(0, $f)",
                        "-ex", "call (int)fclose($f)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
        text = open(path).read()
    finally:
        os.unlink(path)
    out = []
    for m in re.finditer(r'<heap nr="(\d+)">(.*?)</heap>', text, re.S):
        body = m.group(2)
        system = int(re.search(r'<system type="current" size="(\d+)"/>', body).group(1))
        free = sum(int(x) for x in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"/>', body))
        out.append((int(m.group(1)), system, free))
    return out


def main():
    pid = int(sys.argv[1])
    maps = mappings(pid)
    mb = lambda kb: kb / 1024
    stacks = [m for m in maps if m["name"] == "" and m["Size"] == 8192]
    heap = sum(m["Rss"] for m in maps if m["name"] == "[heap]")
    other_anon = sum(m["Anonymous"] for m in maps if m["name"] == "" and m["Size"] != 8192)
    files = {}
    for m in maps:
        if m["name"].startswith("/"):
            files[os.path.basename(m["name"])] = files.get(os.path.basename(m["name"]), 0) + m["Rss"] - m["Anonymous"]
    total = sum(m["Rss"] for m in maps)
    print(f"resident {mb(total):.1f} MB:")
    print(f"  main heap [heap] {mb(heap):.1f} MB")
    print(f"  {len(stacks)} thread stacks {mb(sum(m['Rss'] for m in stacks)):.1f} MB")
    print(f"  other anonymous mappings (the threads' arenas, large buffers) {mb(other_anon):.1f} MB")
    print(f"  mapped files {mb(sum(files.values())):.1f} MB: " +
          ", ".join(f"{name} {mb(kb):.1f}" for name, kb in sorted(files.items(), key=lambda x: -x[1]) if kb >= 512))
    found = arenas(pid)
    if not found:
        print("  (gdb could not describe the arenas)")
        return
    used = sum(s - f for _, s, f in found)
    free = sum(f for _, _, f in found)
    print(f"  allocator: {len(found)} arenas, {used / 2**20:.1f} MB in use, {free / 2**20:.1f} MB free in them; "
          "the largest: " + ", ".join(f"#{n} {(s - f) / 2**20:.1f} in use + {f / 2**20:.1f} free"
                                      for n, s, f in sorted(found, key=lambda x: -x[1])[:3]))


if __name__ == "__main__":
    main()
