// The PC most tests start from: a fresh virtual PC (virtual clock) with a test peer in COM
// connectors, a queue buffer per port in PC memory if asked for, and interrupts enabled in
// the foreground. A test that leaves a machine fault behind fails in TearDown. The fixtures
// of the driver, of level one and two and of the modem layer are this one with their knobs
// set and their own calls added.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "driver/machine_interface.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "tests/pc_test_util.h"
#include "wire/test_peer.h"

namespace pctest {

// What a peer drives by default: CTS, DSR and DCD on (a DCE that is ready).
constexpr uint8_t kPeerReady = wire::kCTS | wire::kDSR | wire::kDCD;

// How the PC is powered on.
struct PowerOn {
    pc::Config cfg;
    // The COM connectors that get a test peer: bit n-1 for COMn.
    unsigned coms = 0xF;
    // The peers' rate and format (2400 bit/s 8N1: the UARTs' setting after reset) and the
    // input lines they drive from the start.
    wire::BitRate rate = wire::BitRate::from_divisor(0x30);
    wire::FrameFormat format{};
    uint8_t lines = kPeerReady;
    // A queue buffer of this many bytes in PC memory for each of ports 1 to 4 (0: none).
    uint32_t port_buf_bytes = 0;
    // Interrupts enabled in the foreground once the PC is up; off for a fixture that opens a
    // port first.
    bool sti = true;
    // A plug that goes into COMn in place of its peer and passes everything on to it (a
    // scripted modem around the peer); null: the peer itself. The fixture keeps it for as
    // long as the machine lives.
    std::function<std::unique_ptr<wire::Plug>(int com, wire::TestPeer& peer)> around;
};

class PcFixture : public ::testing::Test {
public:
    void TearDown() override {
        if (m_) {
            EXPECT_TRUE(m_->faults().empty()) << "machine fault: " << m_->faults().front();
        }
    }

    // A fresh PC in place of the one before: new peers, new plugs, new buffers.
    void power_on(const PowerOn& p) {
        on_pc_.reset();
        m_.reset();
        for (auto& a : around_) a.reset();
        for (auto& peer : peers_) peer.reset();
        m_ = std::make_unique<pc::Machine>(p.cfg);
        // The tests call the driver and the machine interface as its entry points do.
        on_pc_ = std::make_unique<varnel::OnDriverPc>(*m_);
        for (int n = 1; n <= 4; ++n) {
            if (!(p.coms & 1u << (n - 1))) continue;
            peers_[n - 1] = std::make_unique<wire::TestPeer>(p.rate, p.format);
            peers_[n - 1]->set_lines(p.lines);
            if (p.around) around_[n - 1] = p.around(n, *peers_[n - 1]);
            m_->attach(n, around_[n - 1] ? around_[n - 1].get() : peers_[n - 1].get());
        }
        for (int n = 1; n <= 4; ++n) bufs_[n - 1] = p.port_buf_bytes ? m_->far_alloc(p.port_buf_bytes) : pc::FarPtr{};
        if (p.sti) m_->sti();
    }

    pc::Machine& m() { return *m_; }
    wire::TestPeer& peer(int com) { return *peers_[com - 1]; }
    // What is in COMn: its peer, or the plug around it.
    wire::Plug& plug(int com) { return around_[com - 1] ? *around_[com - 1] : *peers_[com - 1]; }
    pc::Uart& uart(int com) { return m_->uart(com); }
    // Port n's queue buffer in PC memory.
    pc::FarPtr port_buf(int n) const { return bufs_[n - 1]; }

    Time now() { return m_->now(); }
    void run_for(Time dt) { m_->run_for(dt); }
    void run_until(Time t) { m_->run_until(t); }
    // The peer on COMn sends `bytes` back to back from now; returns `after` the end of the
    // last, once the UART has taken it in.
    void feed(int com, std::string_view bytes, Time after = 200 * kMicro) {
        Time end = peer(com).inject_run(now(), bytes);
        run_until(end + after);
    }

    // The plugs outlive the machine they are plugged into: declared before it.
    std::unique_ptr<wire::TestPeer> peers_[4];
    std::unique_ptr<wire::Plug> around_[4];
    std::unique_ptr<pc::Machine> m_;
    std::unique_ptr<varnel::OnDriverPc> on_pc_;
    pc::FarPtr bufs_[4];
};

}  // namespace pctest
