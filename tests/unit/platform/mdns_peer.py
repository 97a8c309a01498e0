#!/usr/bin/python3
"""Another host's mDNS stack for the responder tests (Debian's python3-zeroconf).

  mdns_peer.py watch <interface address> <type>
      prints one JSON line per resolved service of the type, and "removed <name>" when one
      says goodbye.
  mdns_peer.py announce <interface address> <services as JSON>
      announces each service (type, name, server, addresses, port, properties), each from a
      responder of its own so that two may share a name, then prints "ready".
"""
import json
import signal
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def say(line):
    print(line, flush=True)


def watch(interface, type_):
    zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = zeroconf.get_service_info(service_type, name, timeout=10000)
            if info is None:
                say("unresolved " + name)
                return
            say(json.dumps({
                "type": info.type,
                "name": info.name,
                "server": info.server,
                "addresses": sorted(info.parsed_addresses()),
                "port": info.port,
                "properties": {k.decode(): (v.decode() if v is not None else None)
                               for k, v in info.properties.items()},
            }, sort_keys=True))
        elif state_change is ServiceStateChange.Removed:
            say("removed " + name)

    ServiceBrowser(zc, type_, handlers=[changed])
    say("watching")
    threading.Event().wait()


def announce(interface, services):
    responders = []
    for s in services:
        zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
        info = ServiceInfo(s["type"], s["name"], port=s["port"], properties=s.get("properties", {}),
                           server=s["server"], parsed_addresses=s["addresses"])
        zc.register_service(info, cooperating_responders=True)
        responders.append(zc)
    say("ready")
    threading.Event().wait()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if sys.argv[1] == "watch":
        watch(sys.argv[2], sys.argv[3])
    else:
        announce(sys.argv[2], json.loads(sys.argv[3]))


main()
