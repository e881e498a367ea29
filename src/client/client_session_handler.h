#pragma once

// What the client session reports to the client object. All on the job
// thread, except a failed name lookup reported on the thread that connects.
class client_session_handler {
public:
    // Why a connection could not be made; the client turns it into its last
    // error. Values outside the list reach the client too and are handled
    // like CONNECT_ERROR_FAILED.
    enum connectError : int {
        CONNECT_ERROR_FAILED = 0,             // the source did not start, or another stop code
        CONNECT_ERROR_REPLY_STATUS_3_5 = 1,   // connect reply status 3 or 5
        CONNECT_ERROR_UNAVAILABLE = 2,        // connect reply: stream unavailable
        CONNECT_ERROR_UNUSED_3 = 3,
        CONNECT_ERROR_SERVER_REASON_1 = 4,    // server stop, reason 1
        CONNECT_ERROR_SERVER_REASON_2 = 5,    // server stop, reason 2
        CONNECT_ERROR_REPLY_STATUS_8 = 6,     // connect reply status 8
        CONNECT_ERROR_RESOLVE_FAILED = 7,     // the server's name did not resolve
        CONNECT_ERROR_CACHE_TOO_SMALL = 8,    // the progressive cache cannot hold the stream
        CONNECT_ERROR_NETWORK_FAILED = 9,     // no local port, or a receive failed
        CONNECT_ERROR_REPLY_STATUS_10 = 10,   // connect reply status 10
    };

    // The stream runs. track_position: the stream's position-tracking flag;
    // duration in whole seconds, 0 for a live stream.
    virtual void connect_ok(bool track_position, long duration) = 0;
    virtual void connect_failed(connectError reason) = 0;
    // The server ended the stream.
    virtual void end_of_file() = 0;
    virtual void send_failed() = 0;
    // The server has been silent too long, or a resent request was never
    // answered.
    virtual void ping_timeout() = 0;
    // The source could not read its receiver's QoS settings.
    virtual void measure_failed() = 0;
    // A seek handed to the source has completed.
    virtual void seeked() = 0;

protected:
    // Nobody deletes the client object through this interface.
    ~client_session_handler() = default;
};
