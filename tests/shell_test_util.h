// Helpers of the tests that run programs of this build (probax) and of the host (tmux,
// picocom) through the shell, a terminal for them to run in, and far programs the test
// starts itself and ends by their PID.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace shelltest {

// What a shell command prints on its standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// s as one word of a shell command.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// probax of the build tree from the environment, else of the one this test was built in;
// empty when there is none.
inline std::string probax_path() {
    const char* dir = std::getenv("VARNEL_BUILD_DIR");
#ifdef VARNEL_DEFAULT_BUILD_DIR
    if (!dir) dir = VARNEL_DEFAULT_BUILD_DIR;
#endif
    if (!dir) return {};
    std::string p = std::string(dir) + "/probax";
    return access(p.c_str(), X_OK) == 0 ? p : std::string();
}

// A private tmux server (named for `label`, this process and a count) with one session of
// named windows, all gone with it. Every wait polls a window's screen a bounded number of
// times: `tries` unless the wait names its own.
class Tmux {
public:
    static constexpr auto kPoll = std::chrono::milliseconds(100);

    explicit Tmux(const std::string& label, int tries = 100) : label_(label), tries_(tries) {
        static int counter = 0;
        sock_ = "varnel-" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }
    ~Tmux() { tmux("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    const std::string& name() const { return label_; }
    // Unique to this server: a name for the test's own files too.
    const std::string& socket() const { return sock_; }

    std::string tmux(const std::string& args) const {
        return run("tmux -L " + sock_ + " -f /dev/null " + args + " 2>&1");
    }
    // A window `w` running `cmd`; the first one opens the session, at cols x rows.
    void window(const std::string& w, const std::string& cmd, int cols = 100, int rows = 30) const {
        if (!session_) {
            tmux("new-session -d -s s -n " + w + " -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
                 quote(cmd));
            session_ = true;
        } else {
            tmux("new-window -d -t s -n " + w + " " + quote(cmd));
        }
    }
    std::string screen(const std::string& w) const { return tmux("capture-pane -p -t s:" + w); }
    void type(const std::string& w, const std::string& text) const { tmux("send-keys -t s:" + w + " -l " + quote(text)); }
    void key(const std::string& w, const std::string& k) const { tmux("send-keys -t s:" + w + " " + k); }
    bool wait_for(const std::string& w, const std::function<bool(const std::string&)>& pred, int tries = 0) const {
        for (int i = 0; i < (tries > 0 ? tries : tries_); ++i) {
            if (pred(screen(w))) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }
    bool wait_text(const std::string& w, const std::string& text, int tries = 0) const {
        return wait_for(w, [&](const std::string& s) { return s.find(text) != std::string::npos; }, tries);
    }

private:
    std::string label_, sock_;
    int tries_;
    mutable bool session_ = false;
};

// A terminal of its own: one window on a private server, running a shell (bash, prompt
// "$ ") or `command`.
class Pane : public Tmux {
public:
    Pane(const std::string& label, int cols, int rows, int tries = 100, const std::string& command = {})
        : Tmux(label, tries) {
        window(kWindow, command.empty() ? "env LANG=C.UTF-8 PS1='$ ' bash --norc --noprofile" : command, cols, rows);
        ok_ = command.empty() ? wait_text("$") : true;
    }

    bool ok() const { return ok_; }  // the shell is at its prompt
    std::string screen() const { return Tmux::screen(kWindow); }
    void type(const std::string& text) const { Tmux::type(kWindow, text); }
    // A line for the shell, typed as it is, then Enter.
    void type_line(const std::string& text) const {
        type(text);
        key("Enter");
    }
    void key(const std::string& k) const { Tmux::key(kWindow, k); }
    bool has(const std::string& text) const { return screen().find(text) != std::string::npos; }
    // How often the screen shows `text`.
    size_t count(const std::string& text) const {
        std::string s = screen();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_for(const std::function<bool(const std::string&)>& pred, int tries = 0) const {
        return Tmux::wait_for(kWindow, pred, tries);
    }
    bool wait_text(const std::string& text, int tries = 0) const { return Tmux::wait_text(kWindow, text, tries); }

private:
    static constexpr const char* kWindow = "t";
    bool ok_ = false;
};

// A far program the test started: a forked copy of the test running `body`, or a program
// exec'd from argv (in a session of its own, so that it takes no terminal of ours). Its end
// is waited for within a bound; one still running when the test is done is killed by its
// PID and reaped.
class FarProgram {
public:
    // Where an exec'd program's standard streams go.
    struct Stdio {
        // Its stdin from a pipe the test writes (say()), its stdout into one the test reads
        // (out(), non-blocking), its stderr to /dev/null.
        bool pipes = false;
        // Otherwise: stdin from /dev/null; stdout and stderr into this file, made anew
        // ("": the test's own).
        std::string output;
    };

    explicit FarProgram(std::function<int()> body) {
        pid_ = ::fork();
        EXPECT_GE(pid_, 0) << "fork: " << std::strerror(errno);
        if (pid_ == 0) _exit(body());
    }

    explicit FarProgram(const std::vector<std::string>& argv) : FarProgram(argv, Stdio{}) {}
    FarProgram(const std::vector<std::string>& argv, const Stdio& io) {
        // Everything the child needs is made before the fork: it only calls the system.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int to[2] = {-1, -1}, from[2] = {-1, -1}, failed[2] = {-1, -1};
        if (io.pipes) {
            EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
            EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
        }
        // Closed by a successful exec; otherwise carries exec's errno back.
        EXPECT_EQ(::pipe2(failed, O_CLOEXEC), 0);
        pid_ = ::fork();
        EXPECT_GE(pid_, 0) << "fork: " << std::strerror(errno);
        if (pid_ == 0) {
            const int in = io.pipes ? to[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            int out = -1, err = -1;
            if (io.pipes) {
                out = from[1];
                err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            } else if (!io.output.empty()) {
                out = err = ::open(io.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            }
            if (in >= 0) ::dup2(in, 0);
            if (out >= 0) ::dup2(out, 1);
            if (err >= 0) ::dup2(err, 2);
            ::setsid();
            ::execv(args[0], args.data());
            const int e = errno;
            [[maybe_unused]] const ssize_t told = ::write(failed[1], &e, sizeof e);
            _exit(127);
        }
        ::close(failed[1]);
        int e = 0;
        ssize_t n;
        while ((n = ::read(failed[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        ::close(failed[0]);
        if (n == ssize_t(sizeof e)) ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(e);
        if (io.pipes) {
            ::close(to[0]);
            ::close(from[1]);
            in_ = to[1];
            out_ = from[0];
            ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
        }
    }

    // SIGKILL and reaped, if it still runs (stop() is the gentle way).
    ~FarProgram() {
        signal(SIGKILL);
        wait(std::chrono::seconds(10));
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    FarProgram(const FarProgram&) = delete;
    FarProgram& operator=(const FarProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Its exit status (128 + the signal when one ended it), or -1 if it has not ended
    // within `limit`.
    int wait(std::chrono::milliseconds limit) {
        if (status_ >= 0 || pid_ <= 0) return status_;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Sends it `sig` unless it has been reaped already.
    void signal(int sig) {
        if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
    }
    // SIGTERM, then SIGKILL if it is still there after `grace`; its exit status (-1: it
    // outlived even SIGKILL's wait).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        if (status_ >= 0 || pid_ <= 0) return status_;
        signal(SIGTERM);
        const int st = wait(grace);
        if (st >= 0) return st;
        signal(SIGKILL);
        return wait(std::chrono::seconds(10));
    }

    // With Stdio::pipes: a line for its stdin, and the end of its stdout the test reads.
    void say(const std::string& line) const {
        ASSERT_EQ(::write(in_, line.data(), line.size()), ssize_t(line.size()));
    }
    int out() const { return out_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1, out_ = -1;
};

}  // namespace shelltest
