#!/usr/bin/python3
"""Announces media-server services for the discovery tests (python3-zeroconf).

Reads one JSON command per line on standard input and answers each with one
JSON line on standard output:
  {"op": "register", "name": "Den.Box", "port": 8443, "address": "192.168.213.1",
   "txt": ["server_id=a", "user_name"]}       TXT entries sent in this order
  {"op": "unregister", "name": "Den.Box"}
  {"op": "quit"}
Entries of "txt" are text; "\\xNN" escapes give raw bytes.
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_vornmedia._tcp.local."


def raw_txt(entries):
    out = b""
    for e in entries:
        b = e.encode("latin-1").decode("unicode_escape").encode("latin-1")
        out += bytes([len(b)]) + b
    return out


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    services = {}
    print(json.dumps({"op": "ready"}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "register":
            info = ServiceInfo(TYPE, cmd["name"] + "." + TYPE, port=cmd["port"],
                               addresses=[socket.inet_aton(cmd.get("address", address))],
                               properties=raw_txt(cmd.get("txt", [])), server="vorn-fake.local.")
            sent = time.monotonic_ns()
            zc.register_service(info, cooperating_responders=True)
            services[cmd["name"]] = info
            print(json.dumps({"op": "registered", "sent_ns": sent, "done_ns": time.monotonic_ns()}), flush=True)
        elif op == "unregister":
            zc.unregister_service(services.pop(cmd["name"]))
            print(json.dumps({"op": "unregistered", "done_ns": time.monotonic_ns()}), flush=True)
        elif op == "quit":
            break
    zc.close()


if __name__ == "__main__":
    main()
