// Services that must not be torn by the ISR: a character is made to arrive at every
// microsecond across the service (so its interrupt strikes at every instruction boundary of
// it, and just before and after), each time on a fresh machine that has done exactly the same
// before.
#include <functional>

#include "tests/driver_test_util.h"
#include "wire/line.h"

namespace drvtest {
namespace {

constexpr uint8_t kRate19200 = 8;

class DriverRace : public DriverTest {
protected:
    // Port 1 open at 19200 bit/s with the peer at the same rate, then `prepare`.
    void start(std::function<void()> prepare, uint16_t in_size = 100) {
        power_on();
        peer(1).set_format(wire::BitRate::from_divisor(6), {});
        ASSERT_EQ(open(1, in_size, 100), RC_OK);
        ASSERT_EQ(setop(1, 1, kRate19200), RC_OK);
        if (prepare) prepare();
    }

    // The machine time at which the service under test starts: far enough ahead that a
    // character taken in at any moment of the sweep can still be started on the line.
    Time service_start() const { return m_->now() + peers_[0]->char_time() + 50 * kMicro; }

    // The peer starts `c` so that the UART has taken it in at `done`.
    void arrive_at(Time done, uint8_t c) {
        Time d = wire::char_complete_after(0, peer(1).rate(), peer(1).format());
        peer(1).inject(done - d, c);
    }

    // Runs the service at `t0`; a watchdog ends an ISR that would never return and tells.
    // Returns how long the service took.
    Time run_service(Time t0, const std::function<void()>& service, bool& isr_hung) {
        m().run_until(t0);
        uint64_t dog = isr_watchdog(1, t0 + 20 * kMilli, isr_hung);
        Time begin = m().now();
        service();
        Time took = m().now() - begin;
        m().cancel(dog);
        return took;
    }

    // Sweeps the arrival of `c` from a little before the service to a little after its end
    // (as measured on a run without the character) in 1 us steps; `check` judges each run.
    void sweep(const std::function<void()>& prepare, const std::function<void()>& service, uint8_t c,
               const std::function<void()>& check, uint16_t in_size = 100) {
        start(prepare, in_size);
        if (HasFatalFailure()) return;
        bool hung = false;
        Time took = run_service(service_start(), service, hung);
        ASSERT_FALSE(hung);
        ASSERT_GT(took, 0);
        for (Time o = -5 * kMicro; o <= took + 5 * kMicro; o += kMicro) {
            SCOPED_TRACE("character taken in " + std::to_string(o / 1000) + " us after the service began");
            start(prepare, in_size);
            if (HasFatalFailure()) return;
            Time t0 = service_start();
            arrive_at(t0 + o, c);
            run_service(t0, service, hung);
            EXPECT_FALSE(hung) << "the ISR never returned";
            EXPECT_EQ(m().interrupt_depth(), 0);
            EXPECT_EQ(rec(1).busy, 0);
            run_for(200 * kMicro);
            check();
            EXPECT_TRUE(m().faults().empty());
            if (HasFailure()) return;
        }
    }
};

// The close waits for the transmitter for a few character times at the programmed rate,
// which it learns from the divisor latch; while the latch is selected an ISR would read the
// divisor's low byte as data, data ready would never clear, and the ISR would never return.
TEST_F(DriverRace, CloseAcrossAnArrivingCharacter) {
    int queued = 0, dropped = 0;
    sweep(
        nullptr, [&] { ASSERT_EQ(close(1), RC_OK); }, 'Z',
        [&] {
            const PORT& p = rec(1);
            EXPECT_EQ(p.flags, 0);
            EXPECT_EQ(p.lost_count, 0);
            EXPECT_EQ(uart(1).lcr(), 0x03) << "divisor latch left selected";
            EXPECT_EQ(uart(1).divisor(), 6);
            ASSERT_LE(p.in_count, 1);
            if (p.in_count == 1) {
                EXPECT_EQ(*host(FarPtr(p.buf_seg, p.in_tail)), 'Z') << "the divisor was read as data";
                ++queued;
            } else {
                ++dropped;
            }
        });
    // The sweep spans the close: early characters are queued, late ones dropped by it.
    EXPECT_GT(queued, 0);
    EXPECT_GT(dropped, 0);
}

// Options 12 to 14 apply the lines by a read-modify-write of the modem control register,
// while the ISR drops DTR and RTS at the nine-tenths mark; the drop must never be undone.
// The queue of 30 holds 27 characters: the 28th reaches the mark.
struct HfcOptionCase {
    const char* name;
    uint8_t option, value;  // each sets its present value again
};

class DriverRaceHfc : public DriverRace, public ::testing::WithParamInterface<HfcOptionCase> {};

TEST_P(DriverRaceHfc, OptionAcrossTheCharacterThatReachesNineTenths) {
    const HfcOptionCase& c = GetParam();
    auto prepare = [&] {
        ASSERT_EQ(setop(1, 14, 0), RC_OK);  // hardware flow control on: unready drops DTR and RTS
        ASSERT_EQ(setop(1, 12, 3), RC_OK);
        ASSERT_EQ(setop(1, 13, 3), RC_OK);
        feed(1, letters(27));
        ASSERT_EQ(rec(1).in_count, 27);
        ASSERT_EQ(rec(1).hfc_state, HS_ENABLED);
        ASSERT_EQ(uart(1).mcr(), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    };
    sweep(
        prepare, [&] { ASSERT_EQ(setop(1, c.option, c.value), RC_OK); }, 'z',
        [&] {
            EXPECT_EQ(rec(1).in_count, 28);
            EXPECT_EQ(rec(1).hfc_state, HS_ENABLED | HS_UNREADY);
            EXPECT_EQ(uart(1).mcr(), UART_MCR_OUT2) << "the ISR's drop of DTR and RTS was overwritten";
            EXPECT_EQ(peer(1).dte_outputs(), UART_MCR_OUT2);
        },
        30);
}

INSTANTIATE_TEST_SUITE_P(DriverRace, DriverRaceHfc,
                         ::testing::Values(HfcOptionCase{"mask", 12, 3}, HfcOptionCase{"ready_value", 13, 3},
                                           HfcOptionCase{"unready_value", 14, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drvtest
