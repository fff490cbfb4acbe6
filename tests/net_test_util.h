// The test's own end of a TCP connection on 127.0.0.1 (the far side of a network line or
// of a modem's call), for the tests of the network endpoints.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace nettest {

// A socket of the test's own (the far side), non-blocking.
struct Sock {
    int fd = -1;
    Sock() = default;
    explicit Sock(int f) : fd(f) {}
    Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Sock& operator=(Sock&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Sock() {
        if (fd >= 0) ::close(fd);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void put(const std::string& s) const {
        size_t at = 0;
        while (at < s.size()) {
            ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
    }
};

inline Sock listener(uint16_t& port) {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

inline Sock connect_to(uint16_t port) {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

}  // namespace nettest
