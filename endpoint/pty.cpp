#include "endpoint/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace endpoint {

namespace {

std::string errtext(int e) { return std::strerror(e); }

// The kernel's own marks for a terminal's input buffer (4096 bytes): a serial port is
// throttled when fewer than 128 bytes of room are left and let go below 128 unread.
constexpr int kTtyBuffer = 4096;
constexpr int kThrottleRoom = 128;
constexpr int kUnthrottleBelow = 128;
constexpr uint32_t kOpenClose = IN_OPEN | IN_CLOSE;
// What may wait each way (CTS follows the output's marks, HostLine::follow_waiting).
constexpr size_t kInCapacity = 4096, kOutCapacity = 4096;

// A terminal whose input the kernel does not process (no echo, editing, signals, IXON or
// CR/NL mapping): EXTPROC changes nothing there, and with it set the kernel tells the
// master of every change of the settings.
bool raw_input(const struct termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG)) && !(t.c_iflag & (IXON | ICRNL | INLCR | IGNCR));
}

// A link left by an earlier run that ended without removing it: a symlink into /dev/pts/
// whose pty is gone.
bool stale_link(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    struct stat st;
    return std::strncmp(buf, "/dev/pts/", 9) == 0 && stat(path.c_str(), &st) != 0;
}

}  // namespace

Pty::Pty(pc::EventLoop& m, std::string link, TraceTo trace)
    : HostLine(m, trace, kInCapacity, kOutCapacity), link_(std::move(link)) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) throw std::runtime_error("pty: cannot open a pseudo-terminal: " + errtext(errno));
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        int e = errno;
        ::close(master);
        throw std::runtime_error("pty: cannot set up the pseudo-terminal: " + errtext(e));
    }
    slave_ = name;
    // Raw from the start: a program that opens the slave and sets nothing gets the bytes as sent.
    struct termios t;
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        t.c_lflag |= EXTPROC;
        tcsetattr(master, TCSANOW, &t);
    }
    int on = 1;
    if (ioctl(master, TIOCPKT, &on) != 0) {
        int e = errno;
        ::close(master);
        throw std::runtime_error("pty: cannot put the pseudo-terminal in packet mode: " + errtext(e));
    }
    set_packet_mode(true);
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_fd_ < 0) {
        int e = errno;
        ::close(master);
        throw std::runtime_error("pty: cannot open " + slave_ + ": " + errtext(e));
    }
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0 || inotify_add_watch(inotify_fd_, name, kOpenClose) < 0) {
        int e = errno;
        if (inotify_fd_ >= 0) ::close(inotify_fd_);
        ::close(slave_fd_);
        ::close(master);
        throw std::runtime_error("pty: cannot watch " + slave_ + " for programs opening it: " + errtext(e));
    }
    if (!link_.empty()) {
        struct stat st;
        if (lstat(link_.c_str(), &st) == 0) {
            if (!stale_link(link_)) {
                ::close(inotify_fd_);
                ::close(slave_fd_);
                ::close(master);
                throw std::runtime_error("pty:" + link_ + ": " + link_ +
                                         " already exists and is not a link left by an earlier run; "
                                         "remove it or choose another name");
            }
            ::unlink(link_.c_str());
        }
        if (symlink(slave_.c_str(), link_.c_str()) != 0) {
            int e = errno;
            ::close(inotify_fd_);
            ::close(slave_fd_);
            ::close(master);
            throw std::runtime_error("pty:" + link_ + ": cannot make the link to " + slave_ + ": " + errtext(e));
        }
    }
    in_.on_idle = [this] { settle_lines(); };
    inotify_watch_ = m_.watch_fd(inotify_fd_, POLLIN, [this](short) { opens_changed(); });
    start_io(master);
}

Pty::~Pty() {
    stop_io();
    if (inotify_watch_) m_.unwatch_fd(inotify_watch_);
    if (!link_.empty()) {
        char buf[256];
        ssize_t n = readlink(link_.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, size_t(n)) == slave_) ::unlink(link_.c_str());
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (slave_fd_ >= 0) ::close(slave_fd_);
    close_io();
}

void Pty::plugged_into(wire::Connector* c) {
    HostLine::plugged_into(c);
    if (c) note("open", "pty " + slave_ + (link_.empty() ? "" : " link " + link_));
    in_.pause(c && !(c->outputs() & wire::kRTS));
}

void Pty::outputs_changed(uint8_t lines) { in_.pause(!(lines & wire::kRTS)); }

// The far side's lines as a null-modem cable gives them: its DTR (a holder whose speed is
// not 0) is DSR and DCD, its RTS (the same, and taking what we write) is CTS.
void Pty::update_lines() {
    uint8_t l = 0;
    if (far_on_ && !b0_) l = uint8_t(wire::kDSR | wire::kDCD | (out_full() ? 0 : wire::kCTS));
    set_inputs(l);
}

void Pty::opens_changed() {
    // One event at a time: a program that opened and closed between two looks still turned
    // the lines on, and they drop only after what it wrote.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->mask & IN_OPEN) {
                if (++holders_ == 1) {
                    drop_pending_ = false;
                    dropping_ = false;
                    if (!far_on_) {
                        note("open", "far side");
                        far_on_ = true;
                        update_lines();
                    }
                }
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders_ > 0 && --holders_ == 0) {
                drop_pending_ = true;
                // What it left unread is nobody's now (a port keeps nothing once closed).
                tcflush(slave_fd_, TCIFLUSH);
                dropped_ += drop_out();
                if (out_full()) {
                    clear_out_full();
                    update_lines();
                }
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    // A read by the far side (watched while the PC is held for it): XON once it is nearly
    // through what waits.
    if (far_xoff_ && unread() < kUnthrottleBelow) {
        far_xoff_ = false;
        watch_reads(false);
        in_.send_xchar(0x11);
    }
    settle_lines();
}

// What the programs on the slave have not read yet (the kernel moves what we write into
// their buffer a moment later, so this may lag behind the last write).
int Pty::unread() const {
    int n = 0;
    return ioctl(slave_fd_, FIONREAD, &n) == 0 ? n : 0;
}

void Pty::watch_reads(bool on) {
    inotify_add_watch(inotify_fd_, slave_.c_str(), on ? kOpenClose | IN_ACCESS : kOpenClose);
}

bool Pty::host_takes() {
    if (holders_ == 0) opens_changed();  // an open not looked at yet
    if (holders_ > 0) return true;
    if (!dropping_) note("drop", "tx: nobody has the slave open");
    dropping_ = true;
    dropped_ += out_.ready().size();
    return false;
}

void Pty::on_written(bool backed_up) {
    // CTS follows what waits for the far side when it takes no more.
    if (follow_waiting()) update_lines();
    const uint64_t before = last_written_;
    last_written_ = written();
    if (far_xoff_ || holders_ == 0) return;
    if (!backed_up) {
        constexpr uint64_t kMark = kTtyBuffer - kThrottleRoom;
        if (uint64_t(unread_seen_) + (last_written_ - unread_base_) < kMark) return;
        unread_seen_ = unread();
        unread_base_ = before;
        if (unread_seen_ < int(kMark)) return;
    }
    struct termios t;
    if (tcgetattr(fd(), &t) != 0 || !(t.c_iflag & IXOFF)) return;
    far_xoff_ = true;
    watch_reads(true);
    in_.send_xchar(0x13);
    // It may have read everything between our look and the watch.
    opens_changed();
}

// The last holder closed: its lines drop once what it wrote has entered the UART.
void Pty::settle_lines() {
    if (!drop_pending_) return;
    if (!in_.idle()) {
        in_.want_idle();  // back here when the last frame has ended
        return;
    }
    // What it wrote may still be on its way to the master (the kernel moves it a moment
    // later, so FIONREAD can say 0 too soon); a read waits for that move.
    uint8_t buf[257];
    size_t want = std::min(sizeof buf, in_.room() + 1);
    ssize_t n = ::read(fd(), buf, want);
    if (n > 0) {
        got_input(buf, size_t(n));
        in_.want_idle();  // the drop waits until these have gone in too
        return;
    }
    drop_pending_ = false;
    note("close", "far side");
    far_on_ = false;
    update_lines();
}

void Pty::got_input(const uint8_t* p, size_t n) {
    if (n == 0) return;
    // Packet mode: a status byte alone, or the data mark and data.
    if (p[0] != TIOCPKT_DATA) {
        if (p[0] & (TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP)) settings_changed();
        if (p[0] & TIOCPKT_FLUSHWRITE) note("flush", "the far side discarded what it had not sent");
        return;
    }
    for (size_t i = 1; i < n; ++i) push_in({p[i], 0});
}

// The program on the slave changed its settings: keep EXTPROC while it is raw (so the next
// change is told too) and nothing of ours while it is not; its speed 0 is its DTR off.
void Pty::settings_changed() {
    struct termios t;
    if (tcgetattr(fd(), &t) != 0) return;
    const bool raw = raw_input(t);
    if (raw != bool(t.c_lflag & EXTPROC)) {
        t.c_lflag ^= EXTPROC;
        tcsetattr(fd(), TCSANOW, &t);
    }
    const bool b0 = cfgetospeed(&t) == B0;
    if (b0 == b0_) return;
    b0_ = b0;
    note("dtr", b0 ? "off: the far side set speed 0" : "on: the far side's speed is back");
    update_lines();
}

void Pty::hung_up(int err) {
    note("gone", err ? errtext(err) : "end of file");
    stop_io();
    far_on_ = false;
    update_lines();
}

void Pty::on_sent(const wire::Frame& f) {
    uint8_t b = f.data;
    if (b != 0x13 && b != 0x11 && !in_.held()) return;
    struct termios t;
    if (tcgetattr(fd(), &t) != 0 || !(t.c_iflag & IXON)) {
        in_.hold(false);
        return;
    }
    if (b == 0x13) in_.hold(true);
    else if (b == 0x11 || (t.c_iflag & IXANY)) in_.hold(false);
}

}  // namespace endpoint
