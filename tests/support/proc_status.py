"""A process's memory as Linux's /proc/PID/status tells it."""


def status_mib(pid, field):
    """The field (VmHWM, the peak resident set; VmRSS, the resident set now)
    in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} in /proc/{pid}/status")
