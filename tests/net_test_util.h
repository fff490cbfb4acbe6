// The test's own end of a TCP connection on 127.0.0.1 (the far side of a network line or
// of a modem's call), for the tests of the network endpoints.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// Peers that all connect at once (non-blocking, before anything is accepted) and each read
// what comes until their connection ends.
struct Crowd {
    std::vector<Sock> peers;
    std::vector<std::string> got;
    std::vector<bool> ended;

    Crowd(uint16_t port, size_t n) : got(n), ended(n, false) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        for (size_t i = 0; i < n; ++i) {
            peers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            int rc = ::connect(peers.back().fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << "peer " << i;
        }
    }
    // Takes what has come; true once every connection has ended.
    bool poll() {
        for (size_t i = 0; i < peers.size(); ++i) {
            char buf[256];
            while (!ended[i]) {
                ssize_t n = ::recv(peers[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got[i].append(buf, size_t(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) ended[i] = true;
                else break;
            }
        }
        return ended_count() == peers.size();
    }
    size_t ended_count() const {
        size_t k = 0;
        for (bool e : ended) k += e;
        return k;
    }
};

}  // namespace nettest
