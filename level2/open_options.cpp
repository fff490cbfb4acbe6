// Level two: open with a queue buffer from the far heap, close that releases it, and the
// ten-field option record.
#include "level2/level2.h"

#include "pc/machine.h"

// The globals the header names for programs are bound inside the library (as default_modem
// is, modem/record.cpp): a program's own baud_rates or queue_buffers changes nothing the
// library does. baud_rates is a weak alias of the library's own table; queue_buffers is
// the program's copy of the library's own list, written whenever that changes.
extern "C" {
[[gnu::visibility("hidden")]] extern const int16_t varnel_own_baud_rates[9];
constexpr int16_t varnel_own_baud_rates[9] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200};
extern const int16_t baud_rates[9] __attribute__((weak, alias("varnel_own_baud_rates")));
[[gnu::weak]] void* queue_buffers[4] = {nullptr, nullptr, nullptr, nullptr};
}

namespace {

void* own_buffers[4];  // what queue_buffers shows

void set_buffer(int16_t port, void* buffer) {
    own_buffers[port - 1] = buffer;
    queue_buffers[port - 1] = buffer;
}

// queue_buffers point into the PC that is powered on; a new PC starts with none.
struct PowerOn {
    PowerOn() {
        pc::Machine::on_power_on([](pc::Machine&) {
            for (int16_t port = 1; port <= 4; ++port) set_buffer(port, nullptr);
        });
    }
} power_on;

void release(int16_t port) {
    void* entry = own_buffers[port - 1];
    if (!entry) return;
    pc::Machine& m = pc::Machine::current();
    if (auto at = m.far_of(entry)) m.far_free(*at);
    set_buffer(port, nullptr);
}

}  // namespace

extern "C" {

int16_t open_v2(int16_t port, int16_t in_size, int16_t out_size, int16_t irq, uint16_t address) {
    if (port < 1 || port > 4) return RC_BAD_PORT;
    if (in_size < 8) return RC_INPUT_TOO_SMALL;
    if (out_size < 8) return RC_OUTPUT_TOO_SMALL;
    if (irq < 0 || irq > 7) return RC_BAD_IRQ;
    if (pctrl_v1(port, nullptr) == RC_OK) return RC_ALREADY_OPEN;
    release(port);
    pc::Machine& m = pc::Machine::current();
    uint32_t bytes = uint32_t(in_size) + uint32_t(out_size) + 4;
    pc::FarPtr block = m.far_alloc(bytes);
    if (block.is_null()) return RC_NO_MEMORY;
    void* buffer = m.host(block, bytes);
    set_buffer(port, buffer);
    int16_t rc = open_v1(port, in_size, out_size, irq, address, buffer);
    if (rc != RC_OK) release(port);
    return rc;
}

int16_t close_v2(int16_t port) {
    // The driver has to let go of the queues before their memory is freed. If the close is
    // refused, the buffer stays.
    int16_t rc = close_v1(port);
    if (rc != RC_OK) return rc;
    release(port);
    return RC_OK;
}

int16_t setop_v2(int16_t port, const PORT_OPTIONS* o) {
    if (!o) return RC_INVALID;
    int16_t baud_code = -1;
    for (int16_t i = 0; i < 9 && baud_code < 0; ++i)
        if (varnel_own_baud_rates[i] == o->baud_rate) baud_code = i;
    if (baud_code < 0) return RC_BAD_BAUD_RATE;
    auto bad01 = [](int16_t v) { return v < 0 || v > 1; };
    if (o->parity < 0 || o->parity > 4) return RC_BAD_PARITY;
    if (o->data_bits < 5 || o->data_bits > 8) return RC_BAD_DATA_BITS;
    if (o->stop_bits < 1 || o->stop_bits > 2) return RC_BAD_STOP_BITS;
    if (bad01(o->remote_flow)) return RC_BAD_REMOTE_FLOW;
    if (bad01(o->local_flow)) return RC_BAD_LOCAL_FLOW;
    if (bad01(o->bit_trimming)) return RC_BAD_TRIMMING;
    if (bad01(o->bit_forcing)) return RC_BAD_FORCING;
    if (bad01(o->require_cts)) return RC_BAD_REQUIRE_CTS;
    if (o->break_length < 1 || o->break_length > 255) return RC_BAD_BREAK_LENGTH;

    if (int16_t rc = setop_v1(port, 1, baud_code)) return rc;
    const int16_t values[9] = {o->parity,       int16_t(o->data_bits - 5), int16_t(o->stop_bits - 1),
                               o->remote_flow,  o->local_flow,             o->bit_trimming,
                               o->bit_forcing,  o->require_cts,            o->break_length};
    for (int16_t option = 2; option <= 10; ++option) setop_v1(port, option, values[option - 2]);
    return RC_OK;
}

int16_t retop_v2(int16_t port, PORT_OPTIONS* o) {
    if (!o) return RC_INVALID;
    int16_t v[11] = {};
    if (int16_t rc = retop_v1(port, 1, &v[1])) return rc;
    // 38400 and up do not fit baud_rate: such a port reads as one whose divisor has no code.
    if (v[1] < 0 || v[1] >= 9) return RC_BAD_DIVISOR;
    o->baud_rate = varnel_own_baud_rates[v[1]];
    for (int16_t option = 2; option <= 10; ++option) retop_v1(port, option, &v[option]);
    o->parity = v[2];
    o->data_bits = int16_t(v[3] + 5);
    o->stop_bits = int16_t(v[4] + 1);
    o->remote_flow = v[5];
    o->local_flow = v[6];
    o->bit_trimming = v[7];
    o->bit_forcing = v[8];
    o->require_cts = v[9];
    o->break_length = v[10];
    return RC_OK;
}

}  // extern "C"
