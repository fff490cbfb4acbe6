// Whole calls between two virtual Hayes modems on one PC: COM1 (0x3F8, level 4) dials,
// COM3 (0x3E8, on level 5 of its own so both ports work at once) answers.
//
// There is one foreground, so while one side waits inside a modem function the other side
// is driven from that wait's cancel callback: the callback runs between the wait's polls,
// as a program's own work would.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "level1/level1.h"
#include "modem/modem.h"
#include "pc/machine.h"
#include "wire/hayes_modem.h"
#include "wire/phone_exchange.h"

#include <gtest/gtest.h>

namespace {

using wire::kMilli;
using wire::kSecond;
using wire::Time;

class ModemHayes : public ::testing::Test {
protected:
    void SetUp() override {
        pc::Config cfg;
        cfg.uarts[2] = {0x3E8, 5};
        m_ = std::make_unique<pc::Machine>(cfg);
        m_->attach(1, &caller_);
        m_->attach(3, &callee_);
        for (int port : {1, 3}) {
            pc::FarPtr buf = m_->far_alloc(1024);
            ASSERT_FALSE(buf.is_null());
            const int16_t irq = port == 1 ? 4 : 5;
            const uint16_t base = port == 1 ? 0x3F8 : 0x3E8;
            ASSERT_EQ(open_v1(int16_t(port), 512, 256, irq, base, m_->host(buf, 1)), RC_OK);
        }
        m_->sti();
        ASSERT_EQ(struc_hm(&m1_), RC_OK);
        ASSERT_EQ(struc_hm(&m3_), RC_OK);
        m3_->port_no = 3;
        g_self = this;
    }
    void TearDown() override {
        g_self = nullptr;
        EXPECT_TRUE(m_->faults().empty());
    }

    // Both modems found and programmed; COM3's answers after `rings` rings.
    void prepare(uint16_t rings) {
        for (MODEM* md : {m1_, m3_}) {
            int16_t baud_code = -1, code = -1;
            ASSERT_EQ(reset_hm(md, &baud_code, &code), RC_OK);
            // The modem takes "AT" at 1200, the first code of the list; the port is back at
            // its 2400 bit/s, and the modem follows the next command line's rate.
            EXPECT_EQ(baud_code, 4);
            int16_t rate = -1;
            ASSERT_EQ(retop_v1(int16_t(md->port_no), 1, &rate), RC_OK);
            EXPECT_EQ(rate, 5);
        }
        m3_->rings = rings;
        for (MODEM* md : {m1_, m3_}) {
            int16_t code = -1;
            ASSERT_EQ(init_hm(md, &code, 0), RC_OK);
            EXPECT_EQ(code, HM_OK);
            EXPECT_EQ(md->model, 4) << "identified from 240";
        }
        EXPECT_EQ(callee_.s_register(0), rings);
        EXPECT_EQ(callee_.s_register(12), 75);
    }

    // Sends text on one port and returns what arrives on the other within a second.
    std::string cross(int16_t from, int16_t to, const std::string& text) {
        int16_t n = 0;
        EXPECT_EQ(wrtst_v1(from, int16_t(text.size()), text.data(), &n), RC_OK);
        EXPECT_EQ(n, int16_t(text.size()));
        m_->run_for(kSecond);
        char buf[128] = {};
        int16_t got = 0, left = 0;
        uint16_t status = 0;
        rdst_v1(to, sizeof buf - 1, buf, &got, &left, &status);
        EXPECT_EQ(status & 0x00F3, 0);
        return std::string(buf, size_t(got > 0 ? got : 0));
    }

    int16_t dcd(MODEM* md) {
        int16_t v = -1;
        EXPECT_EQ(isdcd_hm(md, &v), RC_OK);
        return v;
    }

    // The far side's work while the near side waits.
    static inline ModemHayes* g_self = nullptr;
    std::vector<int16_t> callee_codes_;
    bool answered_ = false;

    // Reads COM3's results as they come (a RING, then the connection).
    static int16_t watch_callee() {
        ModemHayes& t = *g_self;
        int16_t in = 0;
        uint16_t st = 0;
        qsize_v1(3, &in, &st);
        if (in > 0) {
            int16_t code = -1;
            if (cwait_hm(t.m3_, 1, &code, nullptr) == RC_OK) t.callee_codes_.push_back(code);
        }
        return 0;
    }
    // Answers by hand on COM3 once its modem reports a ring.
    static int16_t answer_callee() {
        ModemHayes& t = *g_self;
        int16_t in = 0;
        uint16_t st = 0;
        qsize_v1(3, &in, &st);
        if (in > 0 && !t.answered_) {
            t.answered_ = true;
            int16_t baud_code = -1, code = -1;
            EXPECT_EQ(ansr_hm(t.m3_, 1, &baud_code, &code, nullptr), RC_OK);
            EXPECT_EQ(baud_code, 5);
            t.callee_codes_.push_back(code);
        }
        return 0;
    }
    // Starts COM1's dialling at the first call.
    static int16_t dial_from_caller() {
        ModemHayes& t = *g_self;
        if (!t.answered_) {
            t.answered_ = true;
            int16_t n = 0;
            EXPECT_EQ(cmd_hm(t.m1_, "DT555-0003", &n), RC_OK);
        }
        return 0;
    }

    void call_connected() {
        EXPECT_TRUE(caller_.carrier());
        EXPECT_TRUE(callee_.carrier());
        EXPECT_EQ(caller_.line_bps(), 2400u);
        m_->run_for(100 * kMilli);
        EXPECT_EQ(dcd(m1_), 4);
        EXPECT_EQ(dcd(m3_), 4);
        EXPECT_EQ(cross(1, 3, "hello from COM1"), "hello from COM1");
        EXPECT_EQ(cross(3, 1, "and back from COM3\r\n"), "and back from COM3\r\n");
    }

    wire::PhoneExchange exchange_;
    wire::HayesModem caller_{&exchange_, "555-0001"};
    wire::HayesModem callee_{&exchange_, "555-0003"};
    std::unique_ptr<pc::Machine> m_;
    MODEM* m1_ = nullptr;
    MODEM* m3_ = nullptr;
};

TEST_F(ModemHayes, WholeCallAnsweredAfterOneRingAndHungUpFromTheCaller) {
    ASSERT_NO_FATAL_FAILURE(prepare(1));
    int16_t code = -1;
    ASSERT_EQ(dial_hm(m1_, "555-0003", &code, watch_callee), RC_OK);
    EXPECT_EQ(code, HM_CONNECT_2400);
    EXPECT_STREQ(m1_->dial_string, "DT555-0003");
    EXPECT_STREQ(m1_->cmd_string, "ATQ0DT555-0003\r");
    // The callee's results: its ring, then the connection (read now if still waiting).
    if (callee_codes_.empty() || callee_codes_.back() != HM_CONNECT_2400) {
        int16_t c3 = -1;
        ASSERT_EQ(cwait_hm(m3_, 10, &c3, nullptr), RC_OK);
        callee_codes_.push_back(c3);
    }
    EXPECT_EQ(callee_codes_, (std::vector<int16_t>{HM_RING, HM_CONNECT_2400}));
    ASSERT_NO_FATAL_FAILURE(call_connected());

    // Hang-up: DTR drops, the caller's modem goes on hook and its carrier with it, so
    // nothing is sent; the callee's modem reports the lost carrier.
    ASSERT_EQ(hngup_hm(m1_), RC_OK);
    EXPECT_FALSE(caller_.off_hook());
    EXPECT_EQ(dcd(m1_), 0);
    int16_t c3 = -1;
    ASSERT_EQ(cwait_hm(m3_, 10, &c3, nullptr), RC_OK);
    EXPECT_EQ(c3, HM_NO_CARRIER);
    EXPECT_EQ(dcd(m3_), 0);
}

TEST_F(ModemHayes, CallAnsweredByHandAndHungUpFromTheCallee) {
    ASSERT_NO_FATAL_FAILURE(prepare(0));
    int16_t code = -1;
    ASSERT_EQ(dial_hm(m1_, "(555) 0003", &code, answer_callee), RC_OK);
    EXPECT_EQ(code, HM_CONNECT_2400);
    EXPECT_EQ(callee_codes_, std::vector<int16_t>{HM_CONNECT_2400});
    ASSERT_NO_FATAL_FAILURE(call_connected());

    // The callee escapes to command mode (the call stays up), then hangs up.
    int16_t esc = -1;
    ASSERT_EQ(gocmd_hm(m3_, &esc), RC_OK);
    EXPECT_EQ(esc, HM_OK);
    EXPECT_TRUE(callee_.carrier());
    // The escape characters went over the line as data, as on any Hayes modem.
    char data[16] = {};
    int16_t got = 0, left = 0;
    uint16_t status = 0;
    rdst_v1(1, 15, data, &got, &left, &status);
    EXPECT_STREQ(data, "+++");
    ASSERT_EQ(hngup_hm(m3_), RC_OK);
    EXPECT_FALSE(callee_.off_hook());
    int16_t c1 = -1;
    ASSERT_EQ(cwait_hm(m1_, 10, &c1, nullptr), RC_OK);
    EXPECT_EQ(c1, HM_NO_CARRIER);
}

TEST_F(ModemHayes, AutoAnswerWaitsForTheCallersConnection) {
    ASSERT_NO_FATAL_FAILURE(prepare(0));
    int16_t baud_code = -1, code = -1;
    ASSERT_EQ(aansr_hm(m3_, 1, 1, &baud_code, &code, dial_from_caller), RC_OK);
    EXPECT_EQ(code, HM_CONNECT_2400);
    EXPECT_EQ(baud_code, 5);
    EXPECT_EQ(callee_.s_register(0), 1);
    EXPECT_EQ(m3_->rings, 0);
    int16_t c1 = -1;
    ASSERT_EQ(cwait_hm(m1_, 10, &c1, nullptr), RC_OK);
    EXPECT_EQ(c1, HM_CONNECT_2400);
    ASSERT_NO_FATAL_FAILURE(call_connected());
}

TEST_F(ModemHayes, ResetSkipsARateTheModemDoesNotSupport) {
    // 4800 bit/s is above the modem's top rate: only garbage comes back there.
    const int16_t codes[6] = {6, 5, -1, -1, -1, -1};
    std::memcpy(m1_->baud_codes, codes, sizeof codes);
    int16_t baud_code = -1, code = -1;
    ASSERT_EQ(reset_hm(m1_, &baud_code, &code), RC_OK);
    EXPECT_EQ(baud_code, 5);
    EXPECT_EQ(m1_->init_baud, 5);
}

TEST_F(ModemHayes, DialingAnUnknownNumberGivesNoCarrierAfterTheCarrierWait) {
    m1_->dcd_wait = 5;  // S7: the modem gives up after 5 s
    ASSERT_NO_FATAL_FAILURE(prepare(0));
    int16_t code = -1;
    ASSERT_EQ(dial_hm(m1_, "555-9999", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_NO_CARRIER);
    EXPECT_EQ(dcd(m1_), 0);
}

TEST_F(ModemHayes, DialingALineThatIsOffHookGivesBusyWithCode0) {
    ASSERT_NO_FATAL_FAILURE(prepare(0));
    char buffer[43];
    int16_t code = -1;
    ASSERT_EQ(query_hm(m3_, "H1", buffer, &code), RC_OK);
    EXPECT_EQ(code, HM_OK);
    ASSERT_TRUE(callee_.off_hook());
    ASSERT_EQ(dial_hm(m1_, "5550003", &code, nullptr), RC_OK);
    EXPECT_EQ(code, HM_BUSY);
    EXPECT_STREQ(m1_->resp_string, "\r\nBUSY\r\n");
}

}  // namespace
