// The level-0 call of level one, its power-on reset, and the staging of callers' blocks.
#include <cstring>

#include "level1/internal.h"

namespace varnel::level1 {

Level0Call level0_hook = level0_call;

namespace {
struct PowerOn {
    PowerOn() {
        pc::Machine::on_power_on([](pc::Machine&) { level0_hook = level0_call; });
    }
} power_on;
}  // namespace

Staged::Staged(const void* block, uint32_t bytes, uint32_t copy_in) {
    pc::Machine& m = pc::Machine::current();
    if (block && m.in_memory(block, bytes ? bytes : 1)) {
        far_ = *m.far_of(block);
        return;
    }
    if (bytes == 0) return;  // nothing to address: 0:0
    heap_ = m.far_alloc(bytes);
    if (heap_.is_null()) {
        ok_ = false;
        return;
    }
    far_ = heap_;
    if (copy_in) std::memcpy(m.host(heap_, copy_in), block, copy_in);
}

Staged::~Staged() {
    if (!heap_.is_null()) pc::Machine::current().far_free(heap_);
}

void Staged::copy_out(void* block, uint32_t n) const {
    if (heap_.is_null() || n == 0) return;
    std::memcpy(block, pc::Machine::current().host(heap_, n), n);
}

}  // namespace varnel::level1
