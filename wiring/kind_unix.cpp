// unix:PATH: a Unix-domain stream socket, as virtual machines and emulators serve their
// serial ports (a QEMU -serial unix:PATH,server console): connected while DTR is on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoint/switched_line.h"
#include "wiring/rig.h"

namespace wiring {

namespace {

class UnixLine final : public endpoint::SwitchedLine {
public:
    UnixLine(pc::EventLoop& m, std::string path, endpoint::TraceTo trace)
        : SwitchedLine(m, trace), path_(std::move(path)) {
        set_socket(true);
    }
    ~UnixLine() override { shut(); }

private:
    int open_far(std::string& why) override {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            return -1;
        }
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.data(), path_.size());
        // A local connect is made or refused at once (EAGAIN: the listener's backlog is full).
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string far_name() const override { return "unix " + path_; }

    std::string path_;
};

}  // namespace

extern const WireKindEntry kUnix{
    WireKind::Unix, "unix", "unix:PATH",
    "  unix:PATH       a Unix-domain stream socket (a virtual machine's serial console, say\n"
    "                  QEMU's -serial unix:PATH,server): connected when DTR comes on,\n"
    "                  closed when it drops; CTS, DSR and DCD on while connected\n",
    [](int, std::optional<std::string_view> arg, Wire& w) -> std::string {
        if (!arg || arg->empty()) return "unix: needs the socket's PATH, e.g. unix:/tmp/vm-serial.sock";
        if (arg->size() >= sizeof(sockaddr_un{}.sun_path))
            return "unix:" + std::string(*arg) + ": the path is longer than a socket's " +
                   std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
        w.path = std::string(*arg);
        return {};
    },
    [](const Wire& w) -> std::string { return "unix:" + w.path; },
    [](const Wire& w) -> std::string { return "Unix socket " + w.path; },
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        return &b.keep(std::make_unique<UnixLine>(b.loop(), w.path, endpoint::TraceTo{b.trace(), com}));
    },
    host_line_notes,
};

}  // namespace wiring
