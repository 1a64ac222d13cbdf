#pragma once
// h3_probe: just enough HTTP/3 (RFC 9114) and QPACK (RFC 9204) for a QUIC test peer to
// fetch a file from, or answer a request of, Debian's example programs `gtlsserver`
// (package ngtcp2-server, /usr/sbin) and `gtlsclient` (ngtcp2-client, /usr/bin), which
// offer and accept the ALPN protocol "h3" only. Test support; never linked into the product.
//
// What a test does with it
//   Client side: open a unidirectional stream with control_stream_preamble(); open a
//   bidirectional stream, write get_request(authority, path) and finish it; feed that
//   stream's bytes to a MessageReader (body bytes stream to its sink), call finish() at
//   the FIN, read status_of(*headers()). Read and ignore the peer's unidirectional streams
//   (its control stream and its QPACK encoder and decoder streams); allow it at least 3.
//   Close with the application error H3_NO_ERROR (0x100).
//   Server side: the same control stream; on each peer bidirectional stream, a MessageReader
//   to the FIN, request_of(*headers()), then response_head(status, length), one or more
//   data_frame_header(n) + n bytes, and FIN.
//   The empty SETTINGS leaves the peer's QPACK dynamic table capacity at 0, so it sends
//   static references and literals only (its literals are often Huffman-coded; the reader
//   decodes them).
//
// Running gtlsserver (found by running it; see --help; an indented line goes on the command above)
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
//     -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1
//     -days 2 -keyout key.pem -out cert.pem
//   gtlsserver -q -d <document root> 127.0.0.1 <port> key.pem cert.pem
//   - Serves the files under -d at https://127.0.0.1:<port>/<name>; a missing file is a 404
//     with an HTML body. A path of digits with no such file, "/12345", is generated: that
//     many zero bytes, at most --max-dyn-length (default 20M; raise it for larger ones).
//   - It needs a fixed port (port 0 binds somewhere it does not tell): bind a UDP socket to
//     port 0, read the port, close it and pass that. "Using document root <dir>/" on its
//     output (also with -q) means it is listening.
//   - It stops on SIGTERM; SIGINT does not stop it.
//   - Its flow-control windows start at --max-data=1M and --max-stream-data-bidi-*=256K and
//     grow by auto-tuning to --max-window/--max-stream-window (6M); it allows the client 3
//     unidirectional streams (--max-streams-uni) and 100 bidirectional ones.
//   - It never starts a key update itself: against it, our client must start one.
//   - Its response: HEADERS (:status, server, content-type, content-length), DATA, FIN.
//
// Running gtlsclient
//   gtlsclient --no-quic-dump --no-http-dump --exit-on-all-streams-close
//     --key-update=10ms --download=<dir> 127.0.0.1 <port> https://127.0.0.1:<port>/<path>
//   - Offers only "h3"; does not check the server's certificate (any self-signed one works).
//   - Opens its control stream and both QPACK streams (3 unidirectional streams: our server
//     must allow at least 3) and sends the request on stream 0 with FIN; it accepts up to
//     100 unidirectional streams from the server.
//   - --key-update=<duration> starts one key update that long after the handshake
//     completes; keep the download long enough (a few MB on loopback) that it falls inside.
//     Its output then shows "Initiate key update" and, once our side answered,
//     "key update confirmed" (both only without -q).
//   - --download=<dir> saves the body as <dir>/<last path component> ("index.html" for "/").
//   - With --exit-on-all-streams-close it closes with CONNECTION_CLOSE (application,
//     0x100 H3_NO_ERROR) once the response is complete, and exits.
//   - Its exit status is 0 even after a handshake timeout or a 404: judge by the saved file
//     and by what our side saw, never by the status. --handshake-timeout=<duration>
//     (default 10s) and --timeout=<duration> (idle, default 30s) bound a failed run.
//   - They run against each other on loopback as above (a 3 MB file with a key update
//     after 50 ms: about 0.3 s).

#include "h3_probe/frames.hpp"
#include "h3_probe/huffman.hpp"
#include "h3_probe/messages.hpp"
#include "h3_probe/qpack.hpp"
#include "h3_probe/wire.hpp"
