// exec:COMMAND: a program whose standard input and output are the far end of the line,
// started (by the shell, as the user wrote it) when DTR comes on and ended when DTR drops
// or the PC powers off; its exit is the line going away. Only the user names the command.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoint/switched_line.h"
#include "wiring/rig.h"

namespace wiring {

namespace {

class ExecLine final : public endpoint::SwitchedLine {
public:
    ExecLine(pc::EventLoop& m, std::string command, endpoint::TraceTo trace)
        : SwitchedLine(m, trace), command_(std::move(command)) {
        set_socket(true);
    }
    ~ExecLine() override { shut(); }

private:
    int open_far(std::string& why) override {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            why = std::strerror(errno);
            return -1;
        }
        const char* argv[] = {"sh", "-c", command_.c_str(), nullptr};
        pid_t pid = ::fork();
        if (pid < 0) {
            why = std::strerror(errno);
            ::close(sv[0]);
            ::close(sv[1]);
            return -1;
        }
        if (pid == 0) {  // only what is safe in the child of a threaded program
            ::dup2(sv[1], 0);
            ::dup2(sv[1], 1);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            ::setpgid(0, 0);  // its own group, so what it starts ends with it
            ::execv("/bin/sh", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(sv[1]);
        ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        pid_ = pid;
        return sv[0];
    }

    // SIGTERM to its group, then SIGKILL if it has not gone within a second.
    void end_far() override {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && !reaped(); ++i) {
            timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        if (!reaped()) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    bool reaped() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }

    std::string far_name() const override { return "exec " + command_; }

    std::string command_;
    pid_t pid_ = -1;
};

}  // namespace

extern const WireKindEntry kExec{
    WireKind::Exec, "exec", "exec:COMMAND",
    "  exec:COMMAND    a program (run by /bin/sh as written) whose standard input and\n"
    "                  output are the far end: started when DTR comes on, ended when DTR\n"
    "                  drops or the PC powers off; its exit drops CTS, DSR and DCD\n",
    [](int, std::optional<std::string_view> arg, Wire& w) -> std::string {
        if (!arg || arg->empty()) return "exec: needs a COMMAND, e.g. exec:cat";
        w.path = std::string(*arg);
        return {};
    },
    [](const Wire& w) -> std::string { return "exec:" + w.path; },
    [](const Wire& w) -> std::string { return "the program " + w.path; },
    [](Builder& b, int com, const Wire& w) -> wire::Plug* {
        return &b.keep(std::make_unique<ExecLine>(b.loop(), w.path, endpoint::TraceTo{b.trace(), com}));
    },
    host_line_notes,
    true,
};

}  // namespace wiring
