// The modem layer with the virtual modem calling out over a network that a fake dialer
// stands for (virtual clock): a call that is refused, fails or goes unanswered reaches
// dial_hm as its result, after dialling as on a telephone line, on every path; and a far
// host's greeting sent right after CONNECT reaches the program whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/net_modem.h"
#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/machine.h"
#include "tests/net_test_util.h"
#include "tests/pc_test_util.h"
#include "wire/hayes_modem.h"
#include "wire/phone_book.h"

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;

// What the dialled host does, `after` the dial.
struct Outcome {
    enum Kind { Refused, Unreachable, NoHost, Silent, Up } kind = Refused;
    Time after = 10 * kMilli;
    std::string greeting;  // sent as soon as the call is up
    bool close_at_once = false;  // once up, the far side closes again
};

class FakeCall final : public wire::NetCall {
public:
    FakeCall(pc::Machine& m, Events* events) : m_(m), events_(events) {}
    ~FakeCall() override { *alive_ = false; }

    void set_events(Events* e) override { events_ = e; }
    bool up() const override { return up_; }
    size_t read(uint8_t* p, size_t max) override {
        const size_t n = std::min(max, in_.size());
        std::copy_n(in_.begin(), n, p);
        in_.erase(0, n);
        return n;
    }
    bool finished() const override { return finished_ && in_.empty(); }
    void write(const uint8_t*, size_t) override {}
    void send_break() override {}
    std::string peer() const override { return "fake:23"; }

    void start(const Outcome& o) {
        post(o.after, [this, o] {
            switch (o.kind) {
            case Outcome::Refused: events_->net_failed(wire::NetFailure::Refused); break;
            case Outcome::Unreachable: events_->net_failed(wire::NetFailure::Unreachable); break;
            case Outcome::NoHost: events_->net_failed(wire::NetFailure::NoHost); break;
            case Outcome::Silent: break;
            case Outcome::Up:
                up_ = true;
                in_ = o.greeting;
                events_->net_up();
                if (!in_.empty()) events_->net_readable();
                if (o.close_at_once) post(10 * kMilli, [this] {
                    finished_ = true;
                    events_->net_closed();
                });
                break;
            }
        });
    }

private:
    void post(Time after, std::function<void()> fn) {
        std::shared_ptr<bool> alive = alive_;
        m_.schedule(m_.now() + after, [alive, fn = std::move(fn)] {
            if (*alive) fn();
        });
    }
    pc::Machine& m_;
    Events* events_;
    bool up_ = false;
    bool finished_ = false;
    std::string in_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FakeDialer final : public wire::NetDialer {
public:
    explicit FakeDialer(pc::Machine& m) : m_(m) {}
    std::unique_ptr<wire::NetCall> dial(const std::string& host, uint16_t port, bool,
                                        wire::NetCall::Events& events) override {
        dialled.push_back(host + ":" + std::to_string(port));
        dialled_at.push_back(m_.now());
        auto call = std::make_unique<FakeCall>(m_, &events);
        call->start(outcome);
        return call;
    }
    Outcome outcome;
    std::vector<std::string> dialled;
    std::vector<Time> dialled_at;

private:
    pc::Machine& m_;
};

class ModemNet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(book_.parse("5551234 bbs.example:2323\n", "book", error)) << error;
        modem_.set_network({&dialer_, &book_, false});
        m_->attach(1, &modem_);
        pc::FarPtr buf = m_->far_alloc(1024);
        ASSERT_FALSE(buf.is_null());
        ASSERT_EQ(open_v1(1, 512, 256, 0, 0, m_->host(buf, 1)), RC_OK);
        m_->sti();
        ASSERT_EQ(struc_hm(&md_), RC_OK);
    }
    void TearDown() override {
        m_->attach(1, nullptr);
        EXPECT_TRUE(m_->faults().empty());
    }
    void prepare() {
        int16_t baud_code = -1, code = -1;
        ASSERT_EQ(reset_hm(md_, &baud_code, &code), RC_OK);
        ASSERT_EQ(init_hm(md_, &code, 0), RC_OK);
        ASSERT_EQ(code, HM_OK);
    }
    // A command line through query_hm; its result code.
    int16_t command(const char* text) {
        char buffer[43] = {};
        int16_t code = -1;
        EXPECT_EQ(query_hm(md_, text, buffer, &code), RC_OK) << text;
        return code;
    }

    std::unique_ptr<pc::Machine> m_ = std::make_unique<pc::Machine>();
    wire::PhoneBook book_;
    FakeDialer dialer_{*m_};
    wire::HayesModem modem_{nullptr, "5550001"};
    MODEM* md_ = nullptr;
};

// Every way a network call can fail reaches dial_hm as its result, with the modem on hook:
// the host is called once its number is dialled (a host by address: once the dial tone is
// there), and a failure is told no sooner than a busy line is, 2 s later, so dial_hm's
// flush after the dial-tone wait does not take it.
TEST_F(ModemNet, FailedCallsReachDialHmAsTheirResult) {
    struct Case {
        const char* name;
        const char* setup;  // command line before the dial ("" none)
        const char* number;
        Outcome outcome;
        int16_t code;
        Time within;  // of the dial
    };
    const Case cases[] = {
        {"refused, busy detected", "", "555-1234", {Outcome::Refused}, HM_BUSY, 8 * kSecond},
        {"refused at once", "", "5551234", {Outcome::Refused, 0}, HM_BUSY, 8 * kSecond},
        {"refused late", "", "5551234", {Outcome::Refused, 6 * kSecond}, HM_BUSY, 10 * kSecond},
        {"refused, blind dialling", "X3", "5551234", {Outcome::Refused}, HM_BUSY, 8 * kSecond},
        {"refused, no busy detection", "X1", "5551234", {Outcome::Refused}, HM_NO_CARRIER, 8 * kSecond},
        {"unreachable", "", "5551234", {Outcome::Unreachable}, HM_NO_CARRIER, 8 * kSecond},
        {"no such host", "", "5551234", {Outcome::NoHost}, HM_NO_CARRIER, 8 * kSecond},
        {"closed before the carrier", "", "5551234", {Outcome::Up, 10 * kMilli, "", true}, HM_NO_CARRIER,
         8 * kSecond},
        {"never answered (S7)", "S7=10", "5551234", {Outcome::Silent}, HM_NO_CARRIER, 14 * kSecond},
        {"refused while waiting for quiet", "", "5551234@", {Outcome::Refused}, HM_BUSY, 8 * kSecond},
        {"never answered, quiet wanted", "S7=10", "5551234@", {Outcome::Silent}, HM_NO_ANSWER, 14 * kSecond},
        {"host by address, refused at once", "", "10.0.0.5:2323", {Outcome::Refused, 0}, HM_BUSY, 6 * kSecond},
        {"host by address, unreachable", "", "10.0.0.5:2323", {Outcome::Unreachable}, HM_NO_CARRIER, 6 * kSecond},
        {"host by address, blind", "X1", "10.0.0.5:2323", {Outcome::Refused, 0}, HM_NO_CARRIER, 8 * kSecond},
    };
    prepare();
    std::strcat(md_->dial_chars, "@.:");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(command("Z"), HM_OK);  // the stored profile: X4, S7=30
        ASSERT_EQ(command("E0V1"), HM_OK);
        if (*c.setup) {
            ASSERT_EQ(command(c.setup), HM_OK);
        }
        dialer_.outcome = c.outcome;
        dialer_.dialled.clear();
        dialer_.dialled_at.clear();
        const Time start = m_->now();
        int16_t code = -1;
        ASSERT_EQ(dial_hm(md_, c.number, &code, nullptr), RC_OK);
        EXPECT_EQ(code, c.code) << md_->resp_string;
        const Time took = m_->now() - start;
        EXPECT_LT(took, c.within);
        ASSERT_EQ(dialer_.dialled.size(), 1u);
        const bool by_address = std::strchr(c.number, '.') != nullptr;
        EXPECT_EQ(dialer_.dialled[0], by_address ? "10.0.0.5:2323" : "bbs.example:2323");
        // Dial tone (blind: S6, 2 s), then seven tone digits of 2 x S11 (95) ms each.
        const Time tone = std::strcmp(c.setup, "X1") == 0 || std::strcmp(c.setup, "X3") == 0 ? 2 * kSecond
                                                                                              : 500 * kMilli;
        EXPECT_GE(dialer_.dialled_at[0] - start, tone + (by_address ? 0 : 7 * 190 * kMilli));
        // The result came 2 s after the call at the earliest, then took three reads.
        EXPECT_GE(took - (dialer_.dialled_at[0] - start), 2 * kSecond + 3 * 400 * kMilli);
        EXPECT_FALSE(modem_.off_hook());
    }
}

// The far host greets right after the connection: the result is read up to its end, and
// the greeting waits in the input queue for the program, whole, whatever the result form.
TEST_F(ModemNet, GreetingRightAfterConnectReachesTheProgramWhole) {
    struct Case {
        const char* name;
        const char* form;      // command line for the result form
        const char* result;    // as resp_string holds it
        const char* greeting;
    };
    const std::string kLong =
        "Welcome to the bulletin board. Please log in with your name and password below.\r\nlogin: ";
    const Case cases[] = {
        {"verbose", "V1", "\r\nCONNECT 2400\r\n", kLong.c_str()},
        {"numeric", "V0", "10\r", kLong.c_str()},
        {"verbose, greeting starting with a line end", "V1", "\r\nCONNECT 2400\r\n", "\r\nBBS\r\n"},
        {"numeric, greeting with digits", "V0", "10\r", "1\r2\r"},
    };
    prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(command("Z"), HM_OK);
        command(c.form);
        dialer_.outcome = {Outcome::Up, 10 * kMilli, c.greeting};
        int16_t code = -1;
        ASSERT_EQ(dial_hm(md_, "5551234", &code, nullptr), RC_OK);
        EXPECT_EQ(code, HM_CONNECT_2400);
        EXPECT_STREQ(md_->resp_string, c.result);
        // The rest of the greeting at 2400 bit/s.
        m_->run_for(Time(std::strlen(c.greeting) + 4) * 5 * kMilli);
        char got[256] = {};
        int16_t n = 0, count = 0;
        uint16_t status = 0;
        ASSERT_EQ(rdst_v1(1, 255, got, &n, &count, &status), RC_OK);
        EXPECT_EQ(std::string(got, size_t(n)), c.greeting);
        ASSERT_EQ(hngup_hm(md_), RC_OK);
        ASSERT_FALSE(modem_.off_hook());
    }
}

// The same on the real clock over TCP: a port on 127.0.0.1 that nobody listens on gives
// BUSY through dial_hm a few seconds after the dial, not at the end of its result wait.
TEST(ModemNetTcp, DialHmToAClosedPortGivesBusy) {
    uint16_t port = 0;
    { nettest::Sock l = nettest::listener(port); }  // nobody listens there now
    pc::Machine m(pctest::real_clock());
    endpoint::TcpDialer dialer(m);
    wire::HayesModem modem(nullptr, "5550001");
    modem.set_network({&dialer, nullptr, false});
    m.attach(1, &modem);
    pc::FarPtr buf = m.far_alloc(1024);
    ASSERT_FALSE(buf.is_null());
    ASSERT_EQ(open_v1(1, 512, 256, 0, 0, m.host(buf, 1)), RC_OK);
    m.sti();
    MODEM* md = nullptr;
    ASSERT_EQ(struc_hm(&md), RC_OK);
    std::strcat(md->dial_chars, ".:");
    md->resp_delay = 100;
    const Time start = m.host_now();
    int16_t code = -1;
    EXPECT_EQ(dial_hm(md, ("127.0.0.1:" + std::to_string(port)).c_str(), &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_BUSY) << md->resp_string;
    EXPECT_STREQ(md->resp_string, "\r\nBUSY\r\n");
    const Time took = m.host_now() - start;
    EXPECT_GE(took, 2 * kSecond);
    EXPECT_LT(took, 10 * kSecond);
    EXPECT_FALSE(modem.off_hook());
    close_v1(1);
    m.attach(1, nullptr);
}

}  // namespace
