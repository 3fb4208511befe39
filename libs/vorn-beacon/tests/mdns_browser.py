#!/usr/bin/python3
"""python3-zeroconf's own browser, the baseline of the discovery benchmark.

Prints {"op": "ready"} once browsing, then one line per service resolved:
{"op": "resolved", "name": ..., "t_ns": CLOCK_MONOTONIC nanoseconds}.
Ends when standard input closes.
"""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_vornmedia._tcp.local."


def main():
    zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info and info.addresses:
            print(json.dumps({"op": "resolved", "name": name, "t_ns": time.monotonic_ns()}), flush=True)

    ServiceBrowser(zc, TYPE, handlers=[changed])
    print(json.dumps({"op": "ready"}), flush=True)
    sys.stdin.read()
    zc.close()


if __name__ == "__main__":
    main()
