// libFuzzer target: the replay wire's trace reader (endpoint/replay.h), fed a trace file's
// text, and the player built from what it accepts.
//
// Input: the first byte picks the port asked for (COM1..COM4), the rest is the file. Checked:
// - the reader gives a recording or an error, and an error is "trace:LINE: ..." with a line
//   the file has (or "trace: ..." for the whole file), on one line of printable characters
//   no longer than kMostError (what it quotes of the line is a short escaped prefix);
// - a recording holds events of one port 1..4, no more than the file has lines, each naming
//   its own line, in the file's order;
// - played on a PC in virtual time (the PC sending what the recording's first characters
//   are, whatever the recorded times say), the player never faults the machine and every
//   run returns; a divergence, when there is one, is one line.
// Nothing is read from or written to a file.
#include <memory>
#include <string>
#include <string_view>

#include "endpoint/replay.h"
#include "fuzz/fuzz_check.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "wire/quote.h"

namespace {

using namespace serial_reg;

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_replay_trace", what);
}

void check_error(const std::string& error, size_t lines) {
    check(fuzz::tame(error), "an error of raw bytes or too long: " + wire::shown_text(error, 200));
    check(error.compare(0, 6, "trace:") == 0, "an error that does not name the file: " + error);
    const std::string rest = error.substr(6);
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return;  // about the whole file
    const size_t line = std::stoul(rest);
    check(line >= 1 && line <= lines, "an error at line " + std::to_string(line) + " of " + std::to_string(lines));
}

void play(endpoint::Recording rec) {
    const int com = rec.com;
    std::string tx;  // what the PC sends: the recording's own characters, up to 16
    for (const auto& e : rec.events)
        if (e.kind == endpoint::Recording::Kind::Tx && tx.size() < 16) tx += char(e.byte);

    auto m = std::make_unique<pc::Machine>();
    endpoint::Replay replay(std::move(rec), nullptr, com);
    m->attach(com, &replay);
    const uint16_t base = m->uart(com).base();
    m->out(uint16_t(base + UART_LCR), UART_LCR_DLAB);
    m->out(uint16_t(base + UART_DLL), 0x30);  // 2400 bit/s 8N1
    m->out(uint16_t(base + UART_DLM), 0);
    m->out(uint16_t(base + UART_LCR), 0x03);
    m->out(uint16_t(base + UART_MCR), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    for (char c : tx) {
        for (int k = 0; k < 100 && !(m->in(uint16_t(base + UART_LSR)) & UART_LSR_THRE); ++k)
            m->run_for(wire::kMilli);
        m->out(uint16_t(base + UART_TX), uint8_t(c));
        m->run_for(20 * wire::kMilli);
        while (m->in(uint16_t(base + UART_LSR)) & UART_LSR_DR) m->in(uint16_t(base + UART_RX));
    }
    m->run_for(2 * wire::kSecond);
    check(m->faults().empty(), m->faults().empty() ? "" : "machine fault: " + m->faults().front());
    check(replay.divergence().find('\n') == std::string::npos, "a divergence of more than one line");
    m->attach(com, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int com = 1 + data[0] % 4;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t lines = fuzz::lines_in(text);

    endpoint::Recording rec;
    const std::string error = endpoint::Recording::parse(text, "trace", com, rec);
    if (!error.empty()) {
        check_error(error, lines);
        return 0;
    }
    check(rec.com >= 1 && rec.com <= 4, "a recording of COM" + std::to_string(rec.com));
    check(rec.events.size() <= lines, "more events than lines");
    int last = 0;
    for (const auto& e : rec.events) {
        check(e.line > last && size_t(e.line) <= lines, "an event at line " + std::to_string(e.line));
        last = e.line;
    }
    play(std::move(rec));
    return 0;
}
