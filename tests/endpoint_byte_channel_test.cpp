// The byte channel every host endpoint moves its bytes through, on the real clock with a
// socketpair or TCP on 127.0.0.1 as its fd: reads bounded by the owner's room, the end told
// once and only after what came before it, a hang-up while the owner takes nothing that
// neither spins nor loses the far side's last bytes, the bounded out queue, and connecting
// over an address list. Every wait is bounded by a host deadline.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "endpoint/byte_channel.h"
#include "pc/machine.h"
#include "tests/net_test_util.h"
#include "tests/pc_test_util.h"

namespace {

using endpoint::ByteChannel;
using endpoint::SockAddr;
using nettest::Sock;
using pctest::kMilli;
using pctest::kSecond;
using pctest::Time;

// Takes in at most `limit` bytes in all, and notes everything it is told.
struct Owner : ByteChannel::Events {
    explicit Owner(pc::Machine& m, size_t out_capacity = 16 * 1024) : ch(m, *this, out_capacity) {}

    size_t channel_room(short) override {
        ++looks;
        return in.size() < limit ? limit - in.size() : 0;
    }
    void channel_input(const uint8_t* p, size_t n) override {
        ++reads;
        in.append(reinterpret_cast<const char*>(p), n);
    }
    void channel_hung_up(int err) override { hang_ups.push_back(err); }
    short channel_events() override { return in.size() < limit ? POLLIN : 0; }
    void channel_writable() override { flush_errors.push_back(ch.flush()); }
    void channel_connected(std::string p) override { peer = std::move(p); }
    void channel_connect_failed(int err, bool r) override {
        failed = err;
        refused = r;
    }

    size_t limit = SIZE_MAX;
    std::string in;
    int looks = 0, reads = 0;
    std::vector<int> hang_ups;
    std::vector<int> flush_errors;
    std::string peer;
    int failed = 0;
    bool refused = false;
    ByteChannel ch;
};

// Machine boundaries until done() or the host deadline; done() is asked once a boundary.
template <class Done>
bool run_until(pc::Machine& m, Done done, Time within = 5 * kSecond) {
    const Time deadline = m.host_now() + within;
    bool ok = done();
    while (!ok && m.host_now() < deadline) {
        m.step();
        ok = done();
    }
    return ok;
}

void run_for(pc::Machine& m, Time t) {
    run_until(m, [] { return false; }, t);
}

// Our end (for the channel) and the far end, both non-blocking.
struct Pair {
    int ours = -1;
    Sock far;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        far = Sock(sv[1]);
    }
};

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i * 7 % 26);
    return s;
}

TEST(EndpointByteChannel, ReadsWhatTheOwnerHasRoomForInBurstsThenTellsTheEndOnce) {
    pc::Machine m(pctest::real_clock());
    Owner o(m);
    Pair p;
    o.limit = 3000;
    o.ch.adopt(p.ours, true);
    const std::string data = pattern(10000);
    p.far.put(data);
    ::shutdown(p.far.fd, SHUT_WR);  // the end is already there behind the data

    ASSERT_TRUE(run_until(m, [&] { return o.in.size() == 3000; }));
    run_for(m, 50 * kMilli);
    EXPECT_EQ(o.in.size(), 3000u) << "read past the owner's room";
    int unread = 0;
    ASSERT_EQ(ioctl(o.ch.fd(), FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 7000) << "the rest waits in the kernel";
    EXPECT_TRUE(o.hang_ups.empty()) << "the end told before the data";

    o.limit = SIZE_MAX;
    o.ch.update();
    ASSERT_TRUE(run_until(m, [&] { return !o.hang_ups.empty(); }));
    EXPECT_EQ(o.in, data);
    EXPECT_EQ(o.hang_ups, std::vector<int>{0});
    EXPECT_LE(o.reads, 4) << "a read a burst, not a read a few bytes";
}

// A far side that writes its last bytes and goes while the owner takes nothing: the fd
// reports its hang-up whatever it is asked to wait for, so the channel takes it out of the
// wait (not a look at every boundary) and reads the bytes once the owner has room again.
TEST(EndpointByteChannel, AHangUpWhileTheOwnerTakesNothingNeitherSpinsNorLosesTheLastBytes) {
    pc::Machine m(pctest::real_clock());
    Owner o(m);
    Pair p;
    o.limit = 0;
    o.ch.adopt(p.ours, true);
    p.far.put("last words");
    p.far = Sock();  // closed
    run_for(m, 200 * kMilli);
    EXPECT_LE(o.looks, 2) << "the hang-up was looked at over and over";
    EXPECT_TRUE(o.hang_ups.empty()) << "the end told with bytes still unread";
    EXPECT_TRUE(o.ch.running());

    o.limit = 100;
    o.ch.update();
    ASSERT_TRUE(run_until(m, [&] { return !o.hang_ups.empty(); }));
    EXPECT_EQ(o.in, "last words");
    EXPECT_EQ(o.hang_ups, std::vector<int>{0});
}

TEST(EndpointByteChannel, TheOutQueueIsBoundedWrittenAsTheFdTakesItAndAGonePeerIsAnError) {
    pc::Machine m(pctest::real_clock());
    Owner o(m, 64 * 1024);
    Pair p;
    int small = 4096;
    setsockopt(p.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    o.ch.adopt(p.ours, true);
    const std::string data = pattern(1 << 20);
    EXPECT_EQ(o.ch.queue(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 64u * 1024);
    EXPECT_EQ(o.ch.flush(), 0);
    EXPECT_GT(o.ch.queued(), 0u) << "the socket took it all: no backlog to test";
    o.ch.update();

    std::string got;
    ASSERT_TRUE(run_until(m, [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(p.far.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
        return got.size() >= 64 * 1024;
    }));
    EXPECT_EQ(got, data.substr(0, 64 * 1024));
    EXPECT_EQ(o.ch.queued(), 0u);
    EXPECT_EQ(o.ch.written(), 64u * 1024);
    EXPECT_FALSE(o.flush_errors.empty()) << "the rest went when the fd was writable";

    p.far = Sock();  // gone: a write is EPIPE, not SIGPIPE's end of the process
    const uint8_t b[3] = {1, 2, 3};
    EXPECT_EQ(o.ch.queue(b, 3), 3u);
    EXPECT_EQ(o.ch.flush(), EPIPE);
    EXPECT_EQ(o.ch.drop_queued(), 3u);
}

SockAddr loopback(uint16_t port) {
    SockAddr a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
}

// A port nobody listens on (bound for a moment, then closed).
uint16_t closed_port() {
    uint16_t port = 0;
    Sock l = nettest::listener(port);
    return port;
}

TEST(EndpointByteChannel, ConnectsToTheFirstAddressThatTakesTheConnection) {
    pc::Machine m(pctest::real_clock());
    Owner o(m);
    uint16_t port = 0;
    Sock l = nettest::listener(port);
    const uint16_t nobody = closed_port();
    int prepared = 0;
    o.ch.connect({loopback(nobody), loopback(port)}, [&](int) { ++prepared; });
    ASSERT_TRUE(run_until(m, [&] { return !o.peer.empty() || o.failed; }));
    EXPECT_EQ(o.peer, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(prepared, 2);
    ASSERT_TRUE(o.ch.open());
    Sock far;
    ASSERT_TRUE(run_until(m, [&] { return (far = Sock(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC))).fd >= 0; }));
    far.put("hello");
    ASSERT_TRUE(run_until(m, [&] { return o.in.size() >= 5; }));
    EXPECT_EQ(o.in, "hello");

    Owner none(m);
    none.ch.connect({loopback(nobody)});
    ASSERT_TRUE(run_until(m, [&] { return none.failed != 0; }));
    EXPECT_EQ(none.failed, ECONNREFUSED);
    EXPECT_TRUE(none.refused);
    EXPECT_FALSE(none.ch.open());
}

}  // namespace
