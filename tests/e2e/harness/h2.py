"""An HTTP/2 server side for the scripted raw servers, built on python3-h2."""

from __future__ import annotations

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def serve_h2(answer):
    """A RawServer handler that speaks HTTP/2: answer(h2conn, stream_id, headers, conn) is called
    for each request and queues the response on h2conn (it may also conn.send raw bytes, after
    flushing, or close the connection and return False to stop serving). The connection records
    conn.requests_h2 (the header list of each request) and conn.resets_h2 ((stream id, error
    code) of each RST_STREAM from the client)."""
    def handler(conn):
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False)
        h2conn = h2.connection.H2Connection(config)
        h2conn.initiate_connection()
        conn.send(h2conn.data_to_send())
        conn.requests_h2 = []
        conn.resets_h2 = []
        for _ in range(10000):
            data = conn.read_some()
            if not data:
                return
            try:
                events = h2conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                return  # frames after our GOAWAY, say
            for event in events:
                if isinstance(event, h2.events.StreamReset):
                    conn.resets_h2.append((event.stream_id, event.error_code))
                if isinstance(event, h2.events.RequestReceived):
                    conn.requests_h2.append(list(event.headers))
                    conn.send(h2conn.data_to_send())
                    if answer(h2conn, event.stream_id, dict(event.headers), conn) is False:
                        return
            pending = h2conn.data_to_send()
            if pending:
                conn.send(pending)
    return handler
