// Helpers of the tests that run programs of this build (probax) and of the host (tmux,
// picocom) through the shell.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace shelltest
