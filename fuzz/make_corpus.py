#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases of the
unit tests and the Linux fixtures (replay.pcap, net/, proc/). Run again only
to change the seeds; scripts/fuzz copies them and never writes here."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "tests", "linux", "fixtures")
SLL, SLL2 = 113, 276


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    link = struct.unpack_from("<I", data, 20)[0]
    pos, frames = 24, []
    while pos + 16 <= len(data):
        _, _, caplen, wire = struct.unpack_from("<IIII", data, pos)
        frames.append((data[pos + 16:pos + 16 + caplen], wire))
        pos += 16 + caplen
    return link, frames


def ipv6(next_header, rest):
    src = bytes.fromhex("20010db8000000000000000000000001")
    dst = bytes.fromhex("20010db8000000000000000000000002")
    return struct.pack("!IHBB", 0x60000000, len(rest), next_header, 64) + src + dst + rest


def packets(frames):
    # The IP bytes of the recorded frames (after their 20-byte SLL2 header).
    for i, (frame, _) in enumerate(frames[:5]):
        write("packet_parse", "replay-%d" % i, frame[20:])
    ports = struct.pack("!HHHH", 5353, 53, 8, 0)
    write("packet_parse", "ipv6-hop-by-hop-udp", ipv6(0, bytes([17, 0]) + bytes(6) + ports))
    write("packet_parse", "ipv6-first-fragment-tcp",
          ipv6(44, bytes([6, 0, 0, 1]) + bytes(4) + ports + bytes(12)))
    write("packet_parse", "ipv6-later-fragment", ipv6(44, bytes([17, 0, 0, 0x10]) + bytes(4)))
    write("packet_parse", "ipv6-authentication",
          ipv6(51, bytes([17, 1]) + bytes(10) + ports))
    ipv4_fragment = bytearray(frames[3][0][20:48])
    ipv4_fragment[6:8] = struct.pack("!H", 185)
    write("packet_parse", "ipv4-later-fragment", bytes(ipv4_fragment))


def cooked(frames):
    for i, (frame, wire) in enumerate(frames):
        write("cooked_frame", "sll2-%d" % i, bytes([0]) + struct.pack("<I", wire) + frame)
    # The same first packet under the older 16-byte header (type, hardware, …, protocol).
    frame, wire = frames[0]
    sll = struct.pack("!HHH8sH", 4, 1, 6, bytes(8), 0x0800) + frame[20:]
    write("cooked_frame", "sll-outgoing", bytes([1]) + struct.pack("<I", wire - 4) + sll)


def proc_text():
    with open(os.path.join(FIXTURES, "net", "tcp6"), "rb") as f:
        write("proc_text", "tcp6", b"\x00" + f.read())
    with open(os.path.join(FIXTURES, "net", "udp"), "rb") as f:
        write("proc_text", "udp", b"\x01" + f.read())
    for pid in ("1234", "3000"):
        with open(os.path.join(FIXTURES, "proc", pid, "stat"), "rb") as f:
            write("proc_text", "stat-" + pid, b"\x02" + f.read())
        target = os.readlink(os.path.join(FIXTURES, "proc", pid, "exe"))
        write("proc_text", "exe-" + pid, b"\x03" + target.encode())
    write("proc_text", "exe-bad-utf8", b"\x03/opt/\xff\xc3(/bin/\xe6\x97\xa5//")
    write("proc_text", "pid", b"\x041234")
    write("proc_text", "pid-largest", b"\x044294967295")


def diag_message(seq, family, sport, dport, src, dst, state, inode, kind=20):
    # struct inet_diag_msg: family, state, timer, retrans; the socket id
    # (ports big-endian, 4 words per address, interface, cookie); expires,
    # rqueue, wqueue, uid, inode.
    body = struct.pack("<BBBB", family, state, 0, 0)
    body += struct.pack("!HH", sport, dport) + src.ljust(16, b"\0") + dst.ljust(16, b"\0")
    body += struct.pack("<III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    body += struct.pack("<IIIII", 0, 0, 0, 1000, inode)
    return struct.pack("<IHHII", 16 + len(body), kind, 2, seq, 0) + body


def done(seq, code=0):
    return struct.pack("<IHHIIi", 20, 3, 2, seq, 0, code)


def error(seq, code):
    return struct.pack("<IHHIIi", 36, 2, 0, seq, 0, code) + bytes(16)


def sock_diag():
    lo = bytes([127, 0, 0, 1])
    v6 = bytes.fromhex("20010db8000000000000000000000010")
    # The choice byte: bit 0 the request type (0 by family, 1 the older TCP
    # one), bits 1-2 the sequence number, bit 3 UDP.
    write("sock_diag", "tcp-dump",
          bytes([2]) + diag_message(1, 2, 40000, 443, lo, lo, 1, 54919) +
          diag_message(1, 10, 5000, 0, v6, bytes(16), 10, 54917) + done(1))
    write("sock_diag", "udp-dump-stale-first",
          bytes([2 | 8]) + diag_message(0, 2, 5353, 0, bytes(4), bytes(4), 7, 54921) +
          diag_message(1, 2, 5353, 0, bytes(4), bytes(4), 7, 54921) + done(1))
    write("sock_diag", "both-families-refused", bytes([1 | 4]) + done(2, -22))
    write("sock_diag", "lookup-not-found", bytes([6]) + error(3, -2))
    write("sock_diag", "lookup-one-answer",
          bytes([6 | 8]) + diag_message(3, 2, 53, 5353, lo, lo, 7, 54922))


def day_files():
    write("day_file", "full-day",
          '{"active":true,"day":"2025-01-04","seconds":3600.5,"total":{"up":10,"down":20},'
          '"processes":[{"Key":"1234:987654","PID":1234,"Name":"web-worker",'
          '"Path":"/usr/lib/web server/web-worker","up":10,"down":20,"upRate":1.5,'
          '"downRate":2e-7,"peers":{"198.51.100.7":{"up":4,"down":5},'
          '"\\u65e0\\u6cd5\\u89e3\\u6790":{"up":6,"down":15}},"last":"10:00:00"}],'
          '"history":[{"time":"09:59:59","Up":1,"Down":2},{"time":"10:00:00","Up":0,"Down":1e21}],'
          '"status":"ok","errors":["a <b> & \\"c\\""],"started":"2025-01-04T09:00:00+08:00"}')
    write("day_file", "letter-case",
          '{"ACTIVE":true,"Day":"2025-01-04","SECONDS":3,"Total":{"UP":1,"Down":2},'
          '"Processes":[{"key":"k","pid":7,"name":"n","path":"p","UP":5,"DOWN":6,"UPRATE":1.5,'
          '"downrate":2,"PEERS":{"1.1.1.1":{"uP":8,"DoWn":9}},"LAST":"l"}],'
          '"HISTORY":[{"TIME":"t","up":1,"down":2}],"STATUS":"s","ERRORS":["e"],"STARTED":"st"}')
    write("day_file", "unknown-and-null",
          '{"day":"d","extra":{"deep":[1,2.5,-3,{"x":null}],"s":"t"},"version":2,'
          '"processes":[null,{"Key":"k","color":"red","peers":{"1.1.1.1":null,'
          '"2.2.2.2":{"up":1,"side":[]}}}],"history":[null,{"time":"t"}],"errors":[null,"e"]}')
    write("day_file", "limits",
          '{"seconds":-0,"total":{"up":18446744073709551615,"down":0},'
          '"processes":[{"PID":4294967295,"upRate":15,"downRate":-2.5e-3}],'
          '"history":[{"Up":1e308,"Down":5e-324}]}')
    write("day_file", "refused-fraction-in-count", '{"total":{"up":1.0,"down":0}}')


def web_requests():
    base = "/" + "".join("%02x" % i for i in range(1, 25)) + "/"
    host = "127.0.0.1:51234"
    origin = "http://" + host
    requests = {
        "page": ("GET", base, host, []),
        "state": ("GET", base + "api/state", host, [origin]),
        "history-stored": ("GET", base + "api/history?day=2025-01-03", host, []),
        "export-broken-day": ("GET", base + "export.csv?x=1&day=2025%2D01%2D02", host, []),
        "history-absent": ("GET", base + "api/history?day=2024-12-31", host, []),
        "days": ("GET", base + "api/days", host, []),
        "stop": ("POST", base + "stop", host, [origin, ""]),
        "unclean-absolute": ("GET", "http://" + host + "/a/../" + base[1:-1] + "?day=a+b",
                             "other", []),
        "foreign-origin": ("GET", base + "api/state", host, ["http://evil.example"]),
    }
    for name, (method, target, host_header, origins) in requests.items():
        write("web_request", name, "\n".join([method, target, host_header] + origins))


def main():
    link, frames = pcap_frames(os.path.join(FIXTURES, "replay.pcap"))
    if link != SLL2:
        sys.exit("replay.pcap is not SLL2")
    packets(frames)
    cooked(frames)
    proc_text()
    sock_diag()
    day_files()
    web_requests()


if __name__ == "__main__":
    main()
