// The virtual Hayes modem's calls over the network: a host dialled by its address or
// through the phone book, and connections a listener offers. The connection itself is a
// wire::NetCall (endpoint/net_modem.h); the modem treats it as a line to a far modem that
// answers at once: once it is up, the carrier handshake as on the exchange (3 s; a program
// that flushes the echo of its dial command a moment later must not lose the result with
// it), then CONNECT at the DTE's rate; BUSY (X3, X4) or NO CARRIER when
// refused, NO CARRIER after S7 seconds without it, and NO CARRIER (S10 after the far side
// closed and its last byte went to the DTE) when it ends. A call that fails (refused, no
// route, no such host, closed before the carrier came) is reported no sooner than a busy
// line is on the exchange, 2 s after the last digit (for a host dialled by address, after
// the dial tone): a network answers in microseconds, and a program that waits out the dial
// tone and flushes its input, as it may on a telephone line, must still find the result. The far side's bytes are taken
// from the connection only as fast as the DTE side sends them on, so the rest waits in the
// network; in command mode none are taken.
#include <algorithm>

#include "wire/hayes_detail.h"
#include "wire/hayes_modem.h"

namespace wire {

using namespace hayes;

namespace {

constexpr size_t kNetAhead = 4;            // far bytes queued for the DTE ahead of the line
constexpr Time kFirstRing = 500 * kMilli;  // the first ring, as for a call on the exchange
constexpr Time kHandshake = 3 * kSecond;   // answer tone and training, as on the exchange
constexpr Time kBusyDetect = 2 * kSecond;  // a busy tone recognised, as on the exchange

}  // namespace

HayesModem::Route HayesModem::dial_net(const NetAddress& a, bool telnet) {
    if (!network_.dialer) return Route::Silence;
    net_ = network_.dialer->dial(a.host, a.port, telnet, *this);
    if (!net_) return Route::Silence;
    call_ = Call::Ringback;
    net_result_at_ = now() + kBusyDetect;
    return Route::Network;
}

// The connection is gone before the carrier came: `code` at the time a modem on a
// telephone line would know. Until then the call waits as a busy line does (any character
// from the DTE, DTR or S7 still end it).
void HayesModem::net_call_failed(int code) {
    net_.reset();
    disarm(connect_timer_);
    Time at = std::max(now(), net_result_at_);
    arm(wait_timer_, at, [this, code] { carrier_timeout(code); });
}

bool HayesModem::offer_net_call(std::unique_ptr<NetCall> call) {
    if (!clock_ || !call || off_hook_ || call_ != Call::None || peer_ || net_ || test_ != Test::None) return false;
    net_ = std::move(call);
    net_->set_events(this);
    call_ = Call::Incoming;
    Time t = now();
    arm(ring_timer_, t + kFirstRing, [this] { ring_on(); });
    // Unanswered, the connection is closed as a caller gives up.
    arm(wait_timer_, t + Time(p_.s[7]) * kSecond, [this] {
        if (call_ == Call::Incoming) drop_call();
    });
    return true;
}

void HayesModem::net_up() {
    if (call_ != Call::Ringback || !net_) return;
    call_ = Call::Handshake;
    uint32_t bps = std::min(top_bps_, cmd_bps_);
    arm(connect_timer_, now() + kHandshake, [this, bps] { connected(bps); });
}

void HayesModem::net_failed(NetFailure why) {
    if (call_ != Call::Ringback || !net_) return;
    net_call_failed(why == NetFailure::Refused && detects_busy() ? kBusy : kNoCarrier);
}

void HayesModem::net_readable() { net_pull(); }

void HayesModem::net_closed() {
    if (!net_) return;
    switch (call_) {
    case Call::Incoming:  // the caller went: the ringing stops
        drop_call();
        return;
    case Call::Handshake:  // gone before the carrier came
        net_call_failed(kNoCarrier);
        return;
    case Call::Connected:
        net_pull();
        return;
    default:
        return;
    }
}

// Moves the far side's bytes towards the DTE while online, a few ahead of the line; once
// the far side has closed and everything is out, the carrier goes after S10.
void HayesModem::net_pull() {
    if (!net_ || call_ != Call::Connected || !carrier_) return;
    if (mode_ == Mode::Online) {
        BitRate r = BitRate::from_bps(line_bps_);
        while (txq_.size() < kNetAhead) {
            uint8_t b;
            if (net_->read(&b, 1) == 0) break;
            tx_push({TxItem::Char, b, r, k8N1, 0});
        }
    }
    if (net_->finished() && !loss_timer_.id && (mode_ != Mode::Online || txq_.empty()))
        arm(loss_timer_, now() + Time(p_.s[10]) * 100 * kMilli, [this] { carrier_timeout(kNoCarrier); });
}

}  // namespace wire
