#!/usr/bin/python3
"""Records the process tree below a running tool into a corpus fixture for the scan tests.

    scripts/capture-tree.py PID OUT.tree "what was run, and how"

PID 1 records everything below a PID namespace's init but the init and the capture itself
(a tool whose first process forks and exits, as `tmux new -d` does).

Writes one JSON object a line for PID and every descendant: pid, ppid, uid (real), tty
("pts/3", "?" for none), argv, exe (the executable's path, "" when unreadable), cwd and the
TCP ports it listens on: what the /proc reader hands the scan. The first line is a comment
with the description. The scan tests replay the file through ScanRules::enumerate.

Start the tool detached (setsid, stdin from /dev/null) inside `unshare --pid --fork
--mount-proc` so that its top process is an orphan of the namespace's init, as a forgotten
tool is.
"""

import json
import os
import sys


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    # The command name may hold spaces and parentheses: split after the last ")".
    rest = text[text.rindex(")") + 2 :].split()
    return {"ppid": int(rest[1]), "tty_nr": int(rest[4])}


def tty_name(tty_nr):
    if tty_nr == 0:
        return "?"
    major = (tty_nr >> 8) & 0xFFF
    minor = (tty_nr & 0xFF) | ((tty_nr >> 12) & 0xFFF00)
    if 136 <= major <= 143:
        return f"pts/{(major - 136) * 256 + minor}"
    if major == 4:
        return f"tty{minor}"
    return f"{major}:{minor}"


def real_uid(pid):
    for line in (read(f"/proc/{pid}/status") or "").splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return -1


def listening_inodes():
    """Socket inode -> port, for TCP sockets in LISTEN state."""
    ports = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in (read(table) or "").splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A":
                ports[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
    return ports


def ports_of(pid, listening):
    found = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return []
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inode = target[8:-1]
            if inode in listening:
                found.add(listening[inode])
    return sorted(found)


def link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    root = int(sys.argv[1])
    children = {}
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields:
                stats[int(name)] = fields
                children.setdefault(fields["ppid"], []).append(int(name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        if pid in stats:
            tree.append(pid)
            todo.extend(sorted(children.get(pid, [])))
    if root == 1:
        # A namespace's init: record what runs below it, not it, nor this capture.
        tree = [p for p in tree if p not in (1, os.getpid())]
    listening = listening_inodes()
    with open(sys.argv[2], "w") as out:
        out.write("# " + sys.argv[3].replace("\n", " ") + "\n")
        for pid in sorted(tree):
            raw = read(f"/proc/{pid}/cmdline", "rb") or b""
            argv = [a.decode("utf-8", "replace") for a in raw.split(b"\0")]
            while argv and argv[-1] == "":
                argv.pop()
            record = {
                "pid": pid,
                "ppid": stats[pid]["ppid"],
                "uid": real_uid(pid),
                "tty": tty_name(stats[pid]["tty_nr"]),
                "argv": argv,
                "exe": link(f"/proc/{pid}/exe"),
                "cwd": link(f"/proc/{pid}/cwd"),
                "ports": ports_of(pid, listening),
            }
            out.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
