// What every host endpoint shares: a non-blocking host fd in the machine's one wait (its
// byte channel, endpoint/byte_channel.h), the pacing of its input into the UART
// (endpoint/pacer.h) and of the UART's output onto it, and the endpoint's own lines in the
// trace. pty, tty and the switched lines build on it.
#pragma once

#include <cstdint>
#include <string>

#include "endpoint/byte_channel.h"
#include "endpoint/pacer.h"
#include "endpoint/trace.h"
#include "pc/event_loop.h"
#include "wire/connector.h"

namespace endpoint {

// Where an endpoint writes its trace lines (no trace: `trace` is null).
struct TraceTo {
    Trace* trace = nullptr;
    int com = 0;
};

class HostLine : public wire::Plug, private ByteChannel::Events {
public:
    ~HostLine() override;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    // Plug
    void plugged_into(wire::Connector* c) override;
    void transmitted(const wire::Frame& f) override;
    void break_changed(bool) override {}
    void outputs_changed(uint8_t) override {}

    wire::Connector* connector() const { return conn_; }
    // Characters from the UART that the host did not take (its buffer stayed full).
    size_t lost() const { return out_.lost(); }
    // Characters from the UART waiting for the host fd to take them (at most the capacity).
    size_t out_waiting() const { return out_.ready().size(); }

protected:
    HostLine(pc::EventLoop& m, TraceTo trace, size_t in_capacity = 256, size_t out_capacity = 4096);

    // Starts watching fd (non-blocking; the line's now, closed by close_io() or with the
    // line); stop_io() stops watching and keeps it open.
    void start_io(int fd);
    void stop_io();
    void close_io();
    bool io_running() const { return ch_.running(); }
    int fd() const { return ch_.fd(); }
    // Bytes the fd took since start_io.
    uint64_t written() const { return ch_.written(); }
    // Bytes read from the fd: the subclass turns them into characters (push_in).
    virtual void got_input(const uint8_t* p, size_t n) = 0;
    // read() gave 0 or an error other than EAGAIN, or the fd hung up with nothing to read.
    virtual void hung_up(int err) = 0;
    // A frame the UART sent is now on its way to the host.
    virtual void on_sent(const wire::Frame&) {}
    // Bytes went onto the fd; `backed_up`: it took no more (some wait in the queue).
    virtual void on_written(bool backed_up) { (void)backed_up; }
    // Whether anybody takes the UART's output on the fd now. When not (nothing is on the
    // far side), what is ready is dropped instead of written, as on a line with nothing
    // attached.
    virtual bool host_takes() { return true; }
    // The fd is a pty master in packet mode: every read starts with a status byte (0: data
    // follows) for got_input to look at, and a status is read even while there is no room.
    void set_packet_mode(bool on) { packet_ = on; }
    // CTS for what waits for the host: off once kOutHigh characters wait (the far side takes
    // no more), on again at kOutLow (the driver stops within a character or two of CTS going
    // off). Called after bytes went out or backed up; true when it changed (the subclass
    // sets its lines).
    bool follow_waiting();
    bool out_full() const { return out_full_; }
    void clear_out_full() { out_full_ = false; }
    static constexpr size_t kOutHigh = 3072, kOutLow = 1024;
    // The fd is a socket (written without SIGPIPE when its peer has gone).
    void set_socket(bool on) { socket_ = on; }
    // What waits for the host goes; how many.
    size_t drop_out();
    void push_in(HostChar c) { in_.push(c); }
    void set_inputs(uint8_t lines);
    uint8_t inputs() const { return inputs_; }
    void note(std::string_view event, std::string_view fields = {});
    void update_events();

    pc::EventLoop& m_;
    TraceTo trace_;
    InPacer in_;
    OutQueue out_;
    wire::Connector* conn_ = nullptr;

private:
    // ByteChannel::Events
    size_t channel_room(short revents) override;
    void channel_input(const uint8_t* p, size_t n) override;
    void channel_hung_up(int err) override { hung_up(err); }
    short channel_events() override;
    void channel_writable() override { flush_out(); }
    void flush_out();

    ByteChannel ch_{m_, *this, 0};  // written from out_, which is the bound
    bool backed_up_ = false;        // the last write left some waiting (the fd took no more)
    OutBatch batch_{m_, out_, [this] { flush_out(); }, [this] { return backed_up_; }};
    uint8_t inputs_ = 0;
    bool packet_ = false;
    bool socket_ = false;
    bool out_full_ = false;
    bool in_full_ = false;  // the last read filled the room: read again at half room
};

}  // namespace endpoint
