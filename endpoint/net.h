// A COM port on the network: one TCP connection at a time, as raw bytes, as a telnet line
// or as a remote serial port (RFC 2217).
//
//   tcp:HOST:PORT       connects; raw bytes both ways
//   listen:[ADDR:]PORT  accepts one peer at a time (ADDR 127.0.0.1 unless named); another
//                       peer that comes while one is connected is told kBusyReason and
//                       closed at once
//   telnet:HOST:PORT    connects; the telnet protocol (endpoint/telnet.h)
//   rfc2217:HOST:PORT   connects to a port server (endpoint/rfc2217.h)
//
// Bytes from the socket enter the UART as frames at its programmed rate (endpoint/pacer.h);
// the socket is read only while the pacer has room, so a fast peer is held back by TCP
// itself. The kernel holds little for us either: the receive buffer is kept to about
// kWindowSeconds of the line (at least the kernel's minimum) and our segments small, so a
// peer that floods and closes has only that much still on its way, and the peer's own
// kernel has little reason to queue megabytes for us. What the UART sends goes out when its
// frame has ended. On tcp, listen and telnet lines CTS, DSR and DCD are on while connected;
// dropping DTR closes the connection, and on a connecting line DTR coming on connects
// (again). While the PC's RTS is off the socket is not read and the characters already
// taken in wait (the pacer is paused), so the peer is held back by TCP's window and nothing
// is lost; a telnet or rfc2217 line still reads kHeldAhead characters ahead, so the
// protocol goes on (a remote port's modem lines still change). On rfc2217 the lines are
// the remote port's: DTR, RTS, break, rate and format go to the server, CTS, DSR, RI, DCD
// and character errors come from it; once the PC has raised RTS, its dropping RTS holds
// back here too what is already on its way; the connection is made when the port is
// plugged in and again when DTR comes on, and dropping DTR closes it. A server that does
// not speak RFC 2217 leaves a telnet line, with a notice.
//
// Every buffer is bounded: the pacer, the UART's out queue, and the bytes waiting for the
// socket (past kMaxPending the socket is not read, so protocol answers cannot pile up).
// The kernel keeps little unsent (TCP_NOTSENT_LOWAT), so a peer that stops reading backs
// up here soon: CTS goes off (kHoldAt) until the backlog is down (kReleaseAt), and a
// PC that sends with CTS flow control (the driver's default) keeps the rest in its queue.
// When the connection goes, CTS drops at once (nothing more can be carried); DSR and DCD
// drop once what came before the close has entered the UART. What the PC sent that had not
// left then is counted in lost_tx() and named in a notice; what the kernel had sent that
// the peer had not acknowledged is named apart (unconfirmed_tx()).
//
// While a stream goes on, what the PC sends goes onto the socket about once a millisecond
// (on the real clock); a lone character, and the last of a burst, at once.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/byte_channel.h"
#include "endpoint/pacer.h"
#include "endpoint/rfc2217.h"
#include "endpoint/telnet.h"
#include "wire/connector.h"

namespace pc {
class EventLoop;
}

namespace endpoint {

// A nonblocking TCP socket listening on addr (SO_REUSEADDR, the system's full backlog, so
// peers that come at once are all answered), or -1 with why set to the reason; port is the
// one it listens on (the system's pick for port 0). `line_sized`: its connections get
// size_for_line()'s small window and segments.
int listen_socket(const sockaddr* addr, socklen_t len, uint16_t& port, std::string& why, bool line_sized = false);
// The receive buffer of a line's socket, in seconds of the line; the fastest line it is
// sized for before the rate is known; the largest segment we take.
inline constexpr uint32_t kWindowSeconds = 2;
inline constexpr uint32_t kFastestBps = 115200;
inline constexpr int kSegment = 536;
// Before connect or listen (where the window scale is chosen): a receive buffer of about
// kWindowSeconds at the fastest line, and small segments. window_for_line() then sizes
// buffer and window for the line's present rate (on connecting and on each rate change).
void size_for_line(int fd);
void window_for_line(int fd, uint32_t bps);
// What a peer that cannot be taken now reads before its connection is closed.
inline constexpr std::string_view kBusyReason = "busy: another peer is connected\r\n";
// Accepts the peers waiting on listen_fd (nonblocking sockets), at most `most` at one call;
// each goes to take(fd, "HOST:PORT").
void accept_waiting(int listen_fd, size_t most, const std::function<void(int fd, std::string peer)>& take);
// Tells a peer kBusyReason and closes its connection.
void turn_away(int fd);

enum class NetKind : uint8_t { Tcp, Listen, Telnet, Rfc2217 };

const char* net_kind_name(NetKind k);  // "tcp", "listen", "telnet", "rfc2217"

// "HOST:PORT" (connecting kinds) or "[ADDR:]PORT" (listen; ADDR defaults to 127.0.0.1).
// HOST may be a name, an IPv4 address or an IPv6 address in brackets. Empty: fine.
std::string parse_net_address(NetKind kind, std::string_view text, std::string& host, uint16_t& port);

class NetPlug final : public wire::Plug,
                      private Telnet::Events,
                      private Rfc2217Client::Events,
                      private ByteChannel::Events {
public:
    static constexpr size_t kMaxPending = 16 * 1024;  // bytes waiting for the socket
    // CTS off once kHoldAt bytes wait in the out queue (the pending bytes are full), on
    // again when it is empty and at most kReleaseAt are pending. The out queue keeps room
    // for what the UART still sends after CTS drops.
    static constexpr size_t kHoldAt = 2 * 1024, kReleaseAt = 2 * 1024;
    static constexpr int kKernelUnsent = 4096;  // TCP_NOTSENT_LOWAT
    // Peers waiting to connect taken at one look (more at the next).
    static constexpr size_t kAcceptBurst = 64;
    // Characters a telnet or rfc2217 line still reads ahead while RTS holds the peer.
    static constexpr size_t kHeldAhead = 1024;
    // How long an rfc2217 line waits for the server to answer COM-PORT-OPTION before it
    // carries on as a telnet line.
    static constexpr wire::Time kComPortAnswer = 3 * wire::kSecond;

    NetPlug(pc::EventLoop& m, NetKind kind, std::string host, uint16_t port);
    ~NetPlug() override;
    NetPlug(const NetPlug&) = delete;
    NetPlug& operator=(const NetPlug&) = delete;

    // Resolves the address and, for listen, binds and listens. Before the PC runs; false
    // with `error` naming the address and the reason.
    bool open(std::string& error);
    // "tcp 127.0.0.1:5000" ...; for listen the port actually bound.
    std::string describe() const;
    uint16_t local_port() const { return local_port_; }
    bool connected() const { return ch_.open(); }
    // The remote port's protocol state (rfc2217 only).
    const Rfc2217Client* remote_port() const { return port_.get(); }
    // Things a user should hear of (a refused COM-PORT-OPTION, a failed connection ...).
    const std::vector<std::string>& notices() const { return notices_; }
    // What the PC sent that never reached the peer: sent with no connection, left here or
    // unsent in the kernel when the connection went, or past the out queue's room. What
    // the kernel had sent but the peer not yet acknowledged is not counted: a peer that
    // delays its acknowledgement may well have read it. A notice names it as what may not
    // have reached the peer. On telnet and rfc2217 lines, bytes of the telnet stream.
    size_t lost_tx() const { return lost_tx_ + out_.lost(); }
    // What the kernel had sent but the peer not acknowledged when a connection went: it may
    // or may not have reached the peer (named in a notice each time).
    size_t unconfirmed_tx() const { return unconfirmed_tx_; }
    // Bytes held here on their way in or out (bounded: pacer and kHeldAhead, out queue,
    // kMaxPending).
    size_t buffered() const { return in_.waiting() + out_.ready().size() + ch_.queued(); }
    // CTS held off because the peer does not take what the PC sends.
    bool held_back() const { return held_; }
    // The socket left unread because the PC's RTS is off.
    bool holding_peer() const { return rx_held_; }
    // Peers turned away (with kBusyReason) because another was connected.
    size_t turned_away() const { return turned_away_; }
    void set_answer_timeout(wire::Time t) { answer_timeout_ = t; }
    // Endpoint events for the line trace: "open"/"close" with a detail.
    std::function<void(std::string_view event, std::string_view fields)> on_event;

    // wire::Plug
    void plugged_into(wire::Connector* c) override;
    void transmitted(const wire::Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;
    void line_changed(wire::BitRate rate, const wire::FrameFormat& format) override;

private:
    // Telnet::Events (telnet lines)
    void telnet_data(const uint8_t* p, size_t n) override;
    void telnet_output(const uint8_t* p, size_t n) override { queue_out(p, n); }
    void telnet_command(uint8_t cmd) override;
    void telnet_failed(std::string_view why) override;
    // Rfc2217Client::Events
    void port_data(const uint8_t* p, size_t n) override { telnet_data(p, n); }
    void port_char(uint8_t c, uint8_t errors) override;
    void port_output(const uint8_t* p, size_t n) override { queue_out(p, n); }
    void port_modem_lines(uint8_t lines) override;
    void port_mode(Rfc2217Client::Mode m, std::string_view why) override;
    void port_command(uint8_t cmd) override { telnet_command(cmd); }
    // ByteChannel::Events (the socket)
    size_t channel_room(short) override { return read_room(); }
    void channel_input(const uint8_t* p, size_t n) override;
    void channel_hung_up(int err) override;
    short channel_events() override;
    void channel_writable() override { pump_out(); }
    void channel_connected(std::string peer) override { up(std::move(peer)); }
    void channel_connect_failed(int err, bool refused) override;

    bool connecting_kind() const { return kind_ != NetKind::Listen; }
    void connect();
    void accept_peer();
    void up(std::string peer);
    void down(std::string why, bool drain);
    void write_socket();
    void drop_unconnected(size_t n);
    void pump_out();
    void sent_ready();
    void queue_out(const uint8_t* p, size_t n);
    void update_events();
    void update_lines();
    void update_hold();
    void update_rx_hold();
    size_t read_room() const;
    bool can_read() const;
    bool wants_input() const;
    // What the kernel holds of our output: never sent, and sent but not acknowledged by
    // the peer (its counts survive a reset).
    struct InKernel {
        size_t unsent = 0, unacknowledged = 0;
    };
    InKernel in_kernel() const;
    void set_lines(uint8_t lines);
    void notice(std::string text);
    void event(std::string_view name, std::string_view fields) {
        if (on_event) on_event(name, fields);
    }

    pc::EventLoop& m_;
    NetKind kind_;
    std::string host_;
    uint16_t port_no_;
    uint16_t local_port_ = 0;
    std::vector<SockAddr> addrs_;

    wire::Connector* conn_ = nullptr;
    int listen_fd_ = -1;
    uint64_t listen_watch_ = 0;
    ByteChannel ch_{m_, *this, kMaxPending};  // the connection; queued: protocol-encoded bytes
    std::string peer_;
    std::string connect_error_;

    std::unique_ptr<Telnet> telnet_;
    std::unique_ptr<Rfc2217Client> port_;
    wire::Time answer_timeout_ = kComPortAnswer;
    uint64_t answer_timer_ = 0;

    InPacer in_{256};
    OutQueue out_{4096};
    size_t lost_tx_ = 0;
    size_t unconfirmed_tx_ = 0;
    OutBatch batch_{m_, out_, [this] { pump_out(); }};
    bool unconnected_loss_noticed_ = false;  // since the line last went down
    bool held_ = false;
    bool rx_held_ = false;   // RTS off: the socket is not read, the pacer is paused
    bool rts_seen_ = false;  // the PC has raised RTS (rfc2217: only then does RTS hold)
    size_t turned_away_ = 0;
    uint8_t dte_outputs_ = 0;
    uint8_t lines_ = 0;
    std::vector<std::string> notices_;
};

}  // namespace endpoint
