// Helpers of the tests that run programs of this build (probax) and of the host (tmux,
// picocom) through the shell, and a terminal for them to run in.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace shelltest
