/* Bytes the live capture keeps of each kind of packet, shared by the
 * classic filter (capture_filter.h) and the kernel program
 * (hello_segments.bpf.c), which is C. */
#pragma once

/* IP bytes kept of a packet that carries no name: IPv4 with options or IPv6
 * with a few extension headers, and the ports behind them. */
#define FM_HEADER_BYTES 160
/* The longest IP packet short of a jumbogram: a packet kept whole, even one
 * the kernel has not yet cut into segments. */
#define FM_WHOLE_BYTES (40 + 65535)
/* As much of a TLS hello as is ever put together, and of a TCP segment sent
 * the longest IP and TCP headers (60 bytes each) and that much payload. */
#define FM_HELLO_BYTES (16 * 1024)
#define FM_HELLO_SEGMENT_BYTES (60 + 60 + FM_HELLO_BYTES)
/* Connections opened here whose hello may still come, and for how long. */
#define FM_HELLO_CONNECTIONS 1024
#define FM_HELLO_SECONDS 2
