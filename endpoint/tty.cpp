/*
 * Ties a host terminal device to the port it is plugged into. Rate, format, outputs and break go
 * to the device through ioctls; its bytes are decoded into characters and its modem lines are read
 * back as inputs. A helper thread sleeps until a modem line changes and then only wakes the
 * machine, whose wake handler does the reading. Once gone_ holds a reason, the device is no longer
 * touched by these methods.
 */
#include "endpoint/tty.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace endpoint {

namespace {

// The helper thread's TIOCMIWAIT is interrupted with this signal when the port closes.
constexpr int kWakeSignal = SIGUSR2;

// The handler is empty but needed: by default the signal would end the process, and if ignored it
// would not interrupt the ioctl. One installation serves every Tty in the process.
void install_wake_signal() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the ioctl returns EINTR
    sigaction(kWakeSignal, &sa, nullptr);
}

}  // namespace

Tty::Tty(pc::EventLoop& m, std::string path, TraceTo trace) : HostLine(m, trace), path_(std::move(path)) {
    // Non-blocking, so that the open does not wait for a carrier.
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("tty:" + path_ + ": " + std::strerror(errno));
    if (!isatty(fd)) {
        ::close(fd);
        throw std::runtime_error("tty:" + path_ + ": not a terminal device");
    }
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error("tty:" + path_ + ": cannot read its settings: " + std::strerror(e));
    }
    int lines;
    // A device that cannot report modem lines gets no thread and no wake handler;
    // read_modem_lines() then supplies fixed inputs.
    modem_lines_ = ioctl(fd, TIOCMGET, &lines) == 0;
    if (modem_lines_) {
        install_wake_signal();
        wake_handler_ = m_.add_wake_handler([this] { read_modem_lines(); });
        // Sleeps in the kernel until a modem line changes; only ever wakes the machine.
        thread_ = std::thread([this, fd] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, kWakeSignal);
            // A new thread inherits its creator's signal mask, and a blocked signal would not
            // break the wait.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            while (!stop_.load()) {
                int r = ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD);
                if (stop_.load()) break;
                if (r != 0 && errno != EINTR) break;  // unsupported, or the device went
                m_.wake_host();
            }
            thread_done_.store(true);
            m_.wake_host();
        });
    }
    start_io(fd);
}

// The thread uses the descriptor directly, so it is stopped before close_io().
Tty::~Tty() {
    stop_thread();
    if (wake_handler_) m_.remove_wake_handler(wake_handler_);
    close_io();
}

void Tty::stop_thread() {
    if (!thread_.joinable()) return;
    // Up to 500 rounds of 2 ms give the thread about a second to leave. The join happens only once
    // it has reported leaving its loop, so it has next to nothing left to wait for.
    stop_.store(true);
    // The signal may come just before the thread enters the ioctl: ring until it has gone.
    for (int i = 0; i < 500 && !thread_done_.load(); ++i) {
        pthread_kill(thread_.native_handle(), kWakeSignal);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (thread_done_.load()) thread_.join();
    else thread_.detach();
}

// Brings the device to the port's present state, as changes made before this moment did not reach
// it, and then reads its lines the other way.
void Tty::plugged_into(wire::Connector* c) {
    HostLine::plugged_into(c);
    if (!c) return;
    note("open", "tty " + path_);
    apply_settings(c->rate(), c->format());
    outputs_changed(c->outputs());
    break_changed(c->sending_break());
    read_modem_lines();
}

void Tty::apply_settings(wire::BitRate rate, const wire::FrameFormat& format) {
    if (fd() < 0 || !gone_.empty()) return;
    struct termios2 t;
    if (ioctl(fd(), TCGETS2, &t) != 0) return;
    struct termios2 want = device_settings(t, rate, format);
    applied_ = want;
    // A refusal is only noted in the trace; the decoder below follows the new format regardless.
    if (ioctl(fd(), TCSETS2, &want) != 0) note("lost", "0 tx the device refused " + Trace::format_text(rate, format));
    decoder_.set_parity(format.parity != wire::Parity::None);
}

void Tty::line_changed(wire::BitRate rate, const wire::FrameFormat& format) { apply_settings(rate, format); }

void Tty::outputs_changed(uint8_t lines) {
    if (fd() < 0 || !gone_.empty() || !modem_lines_) return;
    int bits = 0;
    if (ioctl(fd(), TIOCMGET, &bits) != 0) return;
    // Only DTR and RTS are replaced, and the other bits go back as they were read. With DTR alone
    // on, RTS is switched off.
    bits &= ~(TIOCM_DTR | TIOCM_RTS);
    if (lines & wire::kDTR) bits |= TIOCM_DTR;
    if (lines & wire::kRTS) bits |= TIOCM_RTS;
    ioctl(fd(), TIOCMSET, &bits);
}

void Tty::break_changed(bool on) {
    if (fd() < 0 || !gone_.empty()) return;
    ioctl(fd(), on ? TIOCSBRK : TIOCCBRK);
}

void Tty::read_modem_lines() {
    if (fd() < 0 || !gone_.empty()) return;
    if (!modem_lines_) {
        // CTS, DSR and DCD are shown as on, so that a program waiting for them can proceed; RI
        // stays off.
        set_inputs(wire::kCTS | wire::kDSR | wire::kDCD);
        return;
    }
    int bits = 0;
    if (ioctl(fd(), TIOCMGET, &bits) != 0) return;
    uint8_t in = 0;
    if (bits & TIOCM_CTS) in |= wire::kCTS;
    if (bits & TIOCM_DSR) in |= wire::kDSR;
    if (bits & TIOCM_RNG) in |= wire::kRI;
    if (bits & TIOCM_CD) in |= wire::kDCD;
    set_inputs(in);
}

void Tty::got_input(const uint8_t* p, size_t n) {
    // The buffer is reused, and without this the previous call's characters would be pushed again.
    decoded_.clear();
    decoder_.feed(p, n, decoded_);
    for (const HostChar& c : decoded_) push_in(c);
}

// Only the first call counts. Setting gone_ before the rest also keeps read_modem_lines() from
// raising the inputs again after they drop.
void Tty::hung_up(int err) {
    if (!gone_.empty()) return;
    gone_ = err ? std::strerror(err) : "the device hung up";
    note("gone", gone_);
    stop_io();
    set_inputs(0);
}

}  // namespace endpoint
