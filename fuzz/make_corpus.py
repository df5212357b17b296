#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases of the
unit tests, the Linux fixtures (replay.pcap, net/, proc/) and the name
readers' recordings (tests/fixtures/names). Run again only to change the
seeds; scripts/fuzz copies them and never writes here."""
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


def counter(frames):
    # Frames as the packet counter's target reads them: a batch-size byte,
    # then each frame's captured length, extra wire length and bytes.
    def pack(batch, chosen):
        out = bytes([batch])
        for frame, wire in chosen:
            out += struct.pack("<HH", len(frame), wire - len(frame)) + frame
        return out
    write("packet_counter", "replay", pack(6, frames))
    write("packet_counter", "replay-twice", pack(30, frames[:12] * 2))
    write("packet_counter", "cut-headers", pack(3, [(f[:k], w) for f, w in frames[:8] for k in (21, 40, 54)]))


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
    write("proc_text", "mountinfo", b"\x05" + b"22 28 0:21 / /proc rw,relatime - proc proc rw\n"
          b"31 29 0:27 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n"
          b"42 1 0:30 / /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw\n")
    write("proc_text", "status-nspid", b"\x06Name:\tcat\nPid:\t4021\nNSpid:\t4021\t17\t1\n")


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


def process_event(what, fields, ack=0, length=None):
    # nlmsghdr (type NLMSG_DONE), cn_msg (CN_IDX_PROC, CN_VAL_PROC), then
    # struct proc_event: what, cpu, timestamp and the event's own fields.
    event = struct.pack("<IIQ", what, 3, 123456789) + fields
    event = event.ljust(40, b"\0")[:length or 40]
    connector = struct.pack("<IIIIHH", 1, 1, 17, ack, len(event), 0) + event
    message = struct.pack("<IHHII", 16 + len(connector), 3, 0, 17, 0) + connector
    return message + bytes(-len(message) % 4)


def process_events():
    fork = process_event(1, struct.pack("<iiii", 100, 100, 4242, 4242))
    thread = process_event(1, struct.pack("<iiii", 4242, 4242, 4243, 4242))
    exec_ = process_event(2, struct.pack("<ii", 4242, 4242))
    exit_ = process_event(0x80000000, struct.pack("<iiIIii", 4242, 4242, 0, 17, 100, 100))
    write("process_events", "fork", fork)
    write("process_events", "thread", thread)
    write("process_events", "fork-exec-exit", fork + exec_ + exit_)
    write("process_events", "answer", process_event(0, struct.pack("<I", 0), ack=5001))
    write("process_events", "refusal", process_event(0, struct.pack("<I", 1), ack=9))
    write("process_events", "short-exit", process_event(0x80000000, struct.pack("<ii", 7, 7),
                                                        length=24))
    write("process_events", "comm", process_event(0x200, struct.pack("<ii", 7, 7) + b"curl"))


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
        "range": ("GET", base + "api/range?from=2024-12-31&to=2025-01-05", host, []),
        "range-program": ("GET", base + "api/range/program?from=2025-01-01&to=2025-01-04"
                                 "&path=%2Fx%22y", host, [origin]),
        "range-by-name": ("GET", base + "api/range/program?to=2025-01-03&from=2025-01-03"
                                 "&name=%E6%9C%AA", host, []),
        "range-export": ("GET", base + "export-range.csv?from=2025-01-02&to=2025-01-03", host,
                         []),
        "range-too-long": ("GET", base + "api/range?from=2024-01-01&to=2025-01-01", host, []),
        "names-today": ("GET", base + "api/names", host, [origin]),
        "names-stored": ("GET", base + "api/names?day=2025-01-03", host, []),
        "names-broken": ("GET", base + "api/names?day=2025%2D01%2D02", host, []),
        "names-absent": ("GET", base + "api/names?x=1&day=2024-12-31", host, []),
    }
    for name, (method, target, host_header, origins) in requests.items():
        write("web_request", name, "\n".join([method, target, host_header] + origins))


NAMES = os.path.join(ROOT, "tests", "fixtures", "names")


def ethernet_packets(path):
    # (IP packet, sent by the recording's client) of a pcap of Ethernet frames.
    link, frames = pcap_frames(path)
    if link != 1:
        sys.exit(path + " is not Ethernet")
    clients = (bytes([192, 0, 2, 1]), bytes.fromhex("20010db8000000000000000000000001"))
    out = []
    for frame, _ in frames:
        kind = struct.unpack_from("!H", frame, 12)[0]
        ip = frame[14:]
        if kind == 0x0800:
            out.append((ip, ip[12:16] in clients))
        elif kind == 0x86DD:
            out.append((ip, ip[8:24] in clients))
    return out


def transport(ip):
    # Protocol, ports and payload of a packet without IPv6 extension headers.
    if ip[0] >> 4 == 4:
        start, proto, end = (ip[0] & 15) * 4, ip[9], struct.unpack_from("!H", ip, 2)[0]
    else:
        start, proto, end = 40, ip[6], 40 + struct.unpack_from("!H", ip, 4)[0]
    sport, dport = struct.unpack_from("!HH", ip, start)
    if proto == 6:
        return proto, sport, dport, ip[start + (ip[start + 12] >> 4) * 4:end]
    return proto, sport, dport, ip[start + 8:end]


def quic_literal(name):
    # A hex literal of the QUIC tests' cases (the RFC vectors), as bytes.
    with open(os.path.join(ROOT, "tests", "core", "quic_initial_cases.h")) as f:
        text = f.read()
    start = text.index(name + " =")
    return bytes.fromhex("".join(text[start:text.index(";", start)].split('"')[1::2]))


def varint(v):
    if v < 64:
        return bytes([v])
    return struct.pack("!H", 0x4000 | v)


def names():
    dns = ethernet_packets(os.path.join(NAMES, "dns.pcap"))
    for i, (ip, outbound) in enumerate(dns):
        proto, _, _, payload = transport(ip)
        if proto == 17:
            write("dns_message", "%s-%d" % ("query" if outbound else "answer", i), payload)
        elif len(payload) > 2:
            write("dns_message", "tcp-%d" % i, payload[2:])
    # A name whose pointer points at itself.
    write("dns_message", "pointer-loop", struct.pack("!6H", 1, 0x8180, 1, 1, 0, 0) + b"\xc0\x0c\0\1\0\1")

    tls = ethernet_packets(os.path.join(NAMES, "tls.pcap"))
    streams = {}
    for ip, outbound in tls:
        proto, sport, dport, payload = transport(ip)
        if outbound and payload:
            streams.setdefault(sport, []).append(payload)
    for i, pieces in enumerate(streams.values()):
        # The hello's record, whole, from its one to three segments.
        size = 5 + struct.unpack_from("!H", pieces[0], 3)[0]
        used = 1
        while sum(len(p) for p in pieces[:used]) < size:
            used += 1
        write("tls_client_hello", "hello-%d-in-%d-segments" % (i, used), b"".join(pieces[:used])[:size])

    for name, literal in (("rfc9001", "kRfc9001ClientInitial"), ("rfc9369", "kRfc9369ClientInitial")):
        write("quic_initial", name, b"\0" + quic_literal(literal))
    quic = ethernet_packets(os.path.join(NAMES, "quic.pcap"))
    firsts = [transport(ip)[3] for ip, outbound in quic if outbound and transport(ip)[3][0] & 0xF0 == 0xC0]
    for i, payload in enumerate(firsts[:3]):
        write("quic_initial", "ngtcp2-%d" % i, b"\0" + payload)
    # The RFC's hello as the frames of a decrypted Initial: two CRYPTO frames
    # out of order, with PING, ACK and PADDING.
    ch = quic_literal("kRfcClientHello")
    frames = (b"\x06" + varint(100) + varint(len(ch) - 100) + ch[100:] + b"\x01" +
              b"\x02\x05\x00\x01\x00\x02\x01" + b"\x06\x00" + varint(100) + ch[:100] + bytes(40))
    write("quic_initial", "frames-out-of-order", b"\1" + frames)

    def run(packets):
        out = b""
        for ip, outbound in packets:
            out += bytes([(1 if outbound else 0) | 2]) + struct.pack("!H", len(ip)) + ip
        return out
    for target in ("name_watcher", "capture_names"):
        write(target, "dns", run(dns))
        write(target, "tls", run(tls[:40]))
        write(target, "quic", run(quic[:12]))


def main():
    link, frames = pcap_frames(os.path.join(FIXTURES, "replay.pcap"))
    if link != SLL2:
        sys.exit("replay.pcap is not SLL2")
    packets(frames)
    cooked(frames)
    counter(frames)
    proc_text()
    sock_diag()
    process_events()
    day_files()
    web_requests()
    names()


if __name__ == "__main__":
    main()
