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

Pty::Pty(pc::Machine& m, std::string link, TraceTo trace) : HostLine(m, trace), link_(std::move(link)) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) throw std::runtime_error("pty: cannot open a pseudo-terminal: " + errtext(errno));
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        int e = errno;
        ::close(master);
        throw std::runtime_error("pty: cannot set up the pseudo-terminal: " + errtext(e));
    }
    fd_ = master;
    slave_ = name;
    // Raw from the start: a program that opens the slave and sets nothing gets the bytes as sent.
    struct termios t;
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        tcsetattr(master, TCSANOW, &t);
    }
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
    if (fd_ >= 0) ::close(fd_);
}

void Pty::plugged_into(wire::Connector* c) {
    HostLine::plugged_into(c);
    if (c) note("open", "pty " + slave_ + (link_.empty() ? "" : " link " + link_));
}

void Pty::opens_changed() {
    // One event at a time: a program that opened and closed between two looks still turned
    // the lines on, and they drop only after what it wrote.
    alignas(inotify_event) char buf[4096];
    const uint8_t on = wire::kCTS | wire::kDSR | wire::kDCD;
    for (;;) {
        ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->mask & IN_OPEN) {
                if (++holders_ == 1) {
                    drop_pending_ = false;
                    if (inputs() != on) {
                        note("open", "far side");
                        set_inputs(on);
                    }
                }
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders_ > 0 && --holders_ == 0) drop_pending_ = true;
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

void Pty::on_written(bool backed_up) {
    if (far_xoff_ || holders_ == 0) return;
    if (!backed_up && unread() < kTtyBuffer - kThrottleRoom) return;
    struct termios t;
    if (tcgetattr(fd_, &t) != 0 || !(t.c_iflag & IXOFF)) return;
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
    uint8_t buf[256];
    size_t want = std::min(sizeof buf, in_.room());
    ssize_t n = want ? ::read(fd_, buf, want) : 0;
    if (n > 0) {
        got_input(buf, size_t(n));
        in_.want_idle();  // the drop waits until these have gone in too
        return;
    }
    drop_pending_ = false;
    note("close", "far side");
    set_inputs(0);
}

void Pty::got_input(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) push_in({p[i], 0});
}

void Pty::hung_up(int err) {
    note("gone", err ? errtext(err) : "end of file");
    stop_io();
    set_inputs(0);
}

void Pty::on_sent(const wire::Frame& f) {
    uint8_t b = f.data;
    if (b != 0x13 && b != 0x11 && !in_.held()) return;
    struct termios t;
    if (tcgetattr(fd_, &t) != 0 || !(t.c_iflag & IXON)) {
        in_.hold(false);
        return;
    }
    if (b == 0x13) in_.hold(true);
    else if (b == 0x11 || (t.c_iflag & IXANY)) in_.hold(false);
}

}  // namespace endpoint
