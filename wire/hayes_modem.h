// The virtual Hayes modem: an external 2400 bit/s modem (the DCE) plugged into a COM
// connector, with a line on a PhoneExchange.
//
// DTE side. The modem reads what the DTE sends by sampling the DTE's TX line as its own
// receiver would. In command mode it looks for "AT" or "at": it measures the start bit of
// the "A" (a one-bit space pulse, as "A" and "a" begin with a one bit) against the rates
// it supports (300, 1200, 2400 bit/s, up to its top rate), samples the character at the
// rate that fits, and takes the frame format from the parity bits of the "A" and the "T"
// (8N1, 7E1, 7O1 or 7M1). Everything it sends goes at the rate and in the format of the
// last command line it took, so a DTE at a rate the modem does not support only ever sees
// garbage. Characters that are not a command line are echoed (E1) at the modem's present
// rate, as they were sampled.
//
// Command line: "AT", then commands, ended by S3 (carriage return); S5 (backspace) edits
// it; spaces are dropped; at most 40 characters after "AT" (more answers ERROR). "A/"
// repeats the last line without a carriage return. The commands are those of a 2400 bit/s
// modem (the table is in hayes_commands.cpp, the registers in hayes_registers.h): A B D E
// H I L M O P Q S T V X Y Z, &C &D &F &G &J &L &M &P &R &S &T &V &W &X &Y &Z. Two stored
// profiles (&W, &Y, Z) and four stored numbers (&Z, DS) outlive a pull of the plug.
//
// Bounds: a command line typed while the answer to the last one is still going out is
// taken in (and echoed) as it comes and carried out once that answer is out; what the DTE
// sends after it, until then, is lost, and so is all it sends while hanging up under Y1.
// Echo and far data find room for kOutputRoom characters in the output queue; beyond that
// they are dropped. So whatever the DTE sends, the queue holds at most one answer and a
// little.
//
// Results: per V as CR LF text CR LF or as the code's digits and CR; none with Q1.
// 0 OK, 1 CONNECT, 2 RING, 3 NO CARRIER, 4 ERROR, 5 CONNECT 1200, 6 NO DIALTONE, 7 BUSY,
// 8 NO ANSWER, 10 CONNECT 2400. X0 reports every connection as CONNECT and detects
// neither dial tone nor busy; X1 adds the rate; X2 detects dial tone; X3 busy; X4 both.
//
// Online the DTE side runs at the connection rate, in the format of the last command
// line; each character goes to the far modem raw (its parity bit included) and reaches the
// far DTE after one character time at the connection rate. The escape sequence is S2
// three times with S12 fiftieths of a second of silence before and after; S2 above 127
// disables it.
//
// Lines to the DTE: CTS per &R (always on, or following RTS after S26 hundredths of a
// second), DSR per &S (always on, or while a carrier is up), RI during the on-phase of each
// ring, DCD per &C (on always, or while a carrier is up). DTR per &D: ignored, back to
// command mode, hang up, or hang up and reset to the stored profile; a drop counts once it
// has lasted S25 hundredths of a second. &M2: DTR coming on dials stored number 0.
//
// Y1: hanging up (H0, or DTR) sends 4 s of space to the far modem first; 1.6 s of space
// from the far modem ends the call. &T1: local analog loopback, online to itself.
//
// Timing (machine time, the connector's clock): dial tone 0.5 s (S6 s when dialling
// blind), tone digits 2 x S11 ms, pulse digits 100 ms a pulse and 750 ms between
// digits, "," S8 s; the first ring 0.5 s after the last digit, then a ring every 6 s
// (2 s on, 4 s off); the answer handshake 3 s; BUSY 2 s after the last digit, also when
// the network refuses a call (NO CARRIER for any other failure of one, no sooner); a lost
// far carrier is reported after S10 tenths of a second.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/connector.h"
#include "wire/hayes_registers.h"
#include "wire/line.h"
#include "wire/net_call.h"

namespace wire {

class PhoneExchange;
class PhoneBook;

// How a modem reaches the network (endpoint/net_modem.h gives the dialer): a dialled
// host, or a number that is in the phone book and not on the exchange, is called over
// `dialer`; `telnet` false makes those calls raw TCP.
struct HayesNetwork {
    NetDialer* dialer = nullptr;
    const PhoneBook* book = nullptr;
    bool telnet = true;
};

// What is fixed in the hardware, as opposed to the command-set profile.
struct HayesModemSettings {
    uint32_t top_bps = 2400;      // highest rate, DTE and line: 300, 1200 or 2400 (others
                                  // are taken down to the next of these, at least 300)
    std::string ident = "240";    // the answer to I0
};

class HayesModem final : public Plug, private NetCall::Events {
public:
    // `exchange` null: a modem with no phone line (dialling finds no dial tone).
    // `number` is this modem's number on the exchange.
    HayesModem(PhoneExchange* exchange, std::string number, HayesModemSettings settings = {});
    ~HayesModem() override;
    HayesModem(const HayesModem&) = delete;
    HayesModem& operator=(const HayesModem&) = delete;

    // The number a modem on COMn gets unless given another: "555000n".
    static std::string number_for_com(int n);

    const std::string& number() const { return number_; }
    const HayesModemSettings& settings() const { return settings_; }
    PhoneExchange* exchange() const { return exchange_; }

    // State, for launchers and tests.
    bool off_hook() const { return off_hook_; }
    bool online() const { return mode_ == Mode::Online; }
    bool carrier() const { return carrier_; }
    uint32_t line_bps() const { return carrier_ ? line_bps_ : 0; }  // 0: no connection
    uint8_t s_register(int n) const { return n >= 0 && n < kSRegs ? p_.get_s(n, reg_state()) : 0; }
    const HayesProfile& profile() const { return p_; }
    const HayesNvram& nvram() const { return nvram_; }
    bool in_test() const { return test_ != Test::None; }
    // Characters (and break changes) waiting to go to the DTE.
    size_t queued_output() const { return txq_.size(); }

    // The network: set before the modem is plugged in (or while it has no call).
    void set_network(const HayesNetwork& n) { network_ = n; }
    const HayesNetwork& network() const { return network_; }
    // An incoming connection (a listener's): it rings as a call from the exchange does,
    // ATA or S0 answers it, and it is closed when S7 seconds pass unanswered or the caller
    // goes. False when the modem cannot take it (busy, unplugged): the caller closes it.
    bool offer_net_call(std::unique_ptr<NetCall> call);
    bool on_net_call() const { return net_ != nullptr; }

    // Room for echo and far data in the output queue: beyond it they are dropped, as a
    // modem with a small buffer drops them. An answer always goes in whole; the next
    // command line is taken only once it is out.
    static constexpr size_t kOutputRoom = 32;

    // Plug
    void plugged_into(Connector* c) override;
    void transmitted(const Frame& f) override;
    void break_changed(bool on) override;
    void outputs_changed(uint8_t lines) override;

private:
    friend class PhoneExchange;
    static constexpr int kSRegs = kHayesSRegs;
    using Profile = HayesProfile;

    enum class Test : uint8_t { None, AnalogLoop };
    enum class Mode : uint8_t { Command, Dialing, Waiting, Online };
    enum class Call : uint8_t { None, Incoming, Ringback, Handshake, Connected };
    enum class Rx : uint8_t { Hunt, GotA, Line };
    enum class Offer : uint8_t { Ringing, Busy, NoPower };
    enum class Route : uint8_t { Silence, Busy, Ringback, Network };

    struct TxItem {
        enum Kind : uint8_t { Char, BreakOn, BreakOff } kind = Char;
        uint8_t data = 0;
        BitRate rate;
        FrameFormat format;
        Time not_before = 0;
    };

    struct Timer {
        std::optional<uint64_t> id;
    };

    // Scheduling.
    Time now() const;
    void arm(Timer& t, Time at, std::function<void()> fn);
    void disarm(Timer& t);
    void disarm_all();

    // Receiving from the DTE.
    void pump();
    std::optional<Time> consume(Time fall, Time now);
    void note_char(Time fall, BitRate r);
    void line_char(uint8_t raw);
    void online_char(uint8_t raw, bool brk, Time fall, BitRate r);

    // Sending to the DTE.
    void put(uint8_t c);      // in the present rate and format
    void put_raw(uint8_t raw); // the sampled bits again, 8N1 at the present rate
    void put_text(const std::string& s);
    void result(int code);
    void info(const std::string& text);
    void tx_push(const TxItem& item);
    void tx_kick();
    void tx_run();
    void echo(uint8_t raw);    // put_raw, if echo is on and there is room
    void begin_answer();       // the answer to a command line is queued
    void end_answer();
    // A complete command line (`repeat`: "A/"), carried out now or, while an answer is
    // still going out, once it is.
    void take_line(bool repeat);
    bool busy() const { return answering_ || hanging_up_; }
    void update_inputs();
    void rts_changed();

    // Commands.
    void execute(const std::string& line);
    int connect_code(uint32_t bps) const;
    void reset_profile();  // the stored profile &Y names
    void load_profile(const HayesProfile& p);
    HayesProfile::State reg_state() const;
    void show_profile();
    bool start_test(int n);
    void end_test();
    bool expand_stored(std::string& dial) const;

    // Calls.
    bool detects_dial_tone() const { return p_.x == 2 || p_.x == 4; }
    bool detects_busy() const { return p_.x >= 3; }
    bool dial(const std::string& rest, std::optional<NetAddress> addr = std::nullopt);
    bool has_line() const { return exchange_ || network_.dialer; }
    Route dial_net(const NetAddress& a, bool telnet);
    void net_pull();
    void net_call_failed(int code);
    // NetCall::Events
    void net_up() override;
    void net_failed(NetFailure why) override;
    void net_readable() override;
    void net_closed() override;
    void dial_step();
    void finish_dial();
    void quiet_answer();
    Route route();
    bool answer();
    void drop_call();
    void carrier_timeout(int code);
    void connected(uint32_t bps);
    void abort_call();
    bool hang_up(int code);  // Y1: the long space first (true: `code` answered when done)
    void finish_hang_up(int code);
    void end_far_break();
    void escape_to_command();
    void dtr_dropped();
    void dtr_raised();
    void ring_on();
    void ring_off();
    void stop_ringing();
    uint32_t negotiate(const HayesModem& other) const;

    // What the far modem calls.
    Offer offer_call(HayesModem* caller);
    void remote_answered(HayesModem* callee, Time connect_at, uint32_t bps);
    void remote_hung_up(HayesModem* other);
    void remote_data(uint8_t raw, Time at);
    void remote_break(bool on, Time at);

    PhoneExchange* exchange_;
    std::string number_;
    HayesModemSettings settings_;
    std::vector<BitRate> rates_;  // supported DTE rates, fastest first
    uint32_t top_bps_ = 2400;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    Connector* conn_ = nullptr;
    Clock* clock_ = nullptr;
    bool dtr_ = false;
    bool rts_ = false;
    bool cts_ = false;  // CTS as &R0 lets it follow RTS
    uint8_t inputs_sent_ = 0;
    bool inputs_known_ = false;

    HayesNvram nvram_;
    Profile p_;
    int sreg_sel_ = 0;

    // Receiver.
    Line line_;
    Time hunt_ = 0;
    Rx rx_ = Rx::Hunt;
    uint8_t a_raw_ = 0;
    std::string buf_;
    bool overflow_ = false;
    std::string last_line_;
    BitRate cur_rate_;           // the rate the modem talks to its DTE at now
    FrameFormat fmt_{8, Parity::None, 2};
    uint32_t cmd_bps_ = 2400;    // the rate of the last command line
    Time last_rx_end_ = 0;
    bool in_pump_ = false;
    Timer rx_timer_;

    // Transmitter.
    std::deque<TxItem> txq_;
    Time tx_free_ = 0;
    Timer tx_timer_;

    // Call state.
    Mode mode_ = Mode::Command;
    Call call_ = Call::None;
    bool off_hook_ = false;
    bool carrier_ = false;
    bool ri_ = false;
    uint32_t line_bps_ = 0;
    HayesModem* peer_ = nullptr;
    HayesNetwork network_;
    std::unique_ptr<NetCall> net_;       // the call, when it goes over the network
    std::optional<NetAddress> dial_addr_;  // the host being dialled
    Time net_result_at_ = 0;  // no failure of the network call is reported before this
    std::string dial_str_;
    size_t dial_pos_ = 0;
    std::string dialed_;
    bool routed_ = false;
    Route route_ = Route::Silence;
    int plus_count_ = 0;
    Timer step_timer_;     // dial steps
    Timer wait_timer_;     // carrier wait, busy detection
    Timer connect_timer_;  // end of the answer handshake
    Timer loss_timer_;     // far carrier gone
    Timer escape_timer_;   // guard time after the escape sequence
    Timer ring_timer_;
    Timer s1_timer_;       // ring count cleared after 8 s without a ring
    Timer dtr_timer_;      // S25: a DTR drop counts once it lasts this long
    Timer cts_timer_;      // S26: CTS follows a rise of RTS after this long
    Timer hangup_timer_;   // Y1: the long space sent before going on hook
    Timer space_timer_;    // Y1: a long space from the far modem ends the call
    Timer test_timer_;     // S18: the test ends by itself
    Timer answer_timer_;   // the last character of an answer has gone out

    Test test_ = Test::None;
    bool originate_ = false;   // the last call was made by this modem
    bool answering_ = false;   // an answer to a command line is still going out
    struct HeldLine {
        std::string text;
        bool overflow = false;
    };
    std::optional<HeldLine> held_;  // the line that waits for that answer to be out
    bool hanging_up_ = false;
    bool far_break_ = false;   // a break from the far modem is being passed on
};

}  // namespace wire
