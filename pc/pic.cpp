#include "pc/pic.h"

namespace pc {

int Pic::highest(uint8_t bits) const { return bits ? __builtin_ctz(bits) : 8; }

bool Pic::wanted(int level) const {
    uint8_t req = irr_ & ~imr_;
    return (req >> level & 1) && level < highest(isr_);
}

// INT to the CPU: an unmasked request that outranks everything in service, or a request
// that went away after INT was raised for it (the CPU still acknowledges, and gets level 7).
void Pic::update() {
    uint8_t req = irr_ & ~imr_;
    bool want = req && highest(req) < highest(isr_);
    intr_ = want || vanished_;
}

void Pic::set_line(int level, int source, bool high) {
    if (level < 0 || level > 7 || source < 0 || source > 31) return;
    uint32_t before = sources_[level];
    if (high) sources_[level] |= 1u << source;
    else sources_[level] &= ~(1u << source);
    uint32_t after = sources_[level];
    if (!before && after) {
        irr_ |= uint8_t(1 << level);  // rising edge latches the request
        loop_.note_activity();
    } else if (before && !after) {
        // In edge mode the request must still be there when it is acknowledged; INT, once
        // raised for it, stays raised until the acknowledge.
        if (wanted(level)) vanished_ = true;
        irr_ &= uint8_t(~(1 << level));
        loop_.note_activity();
    }
    update();
}

void Pic::rearm(int level) {
    if (level < 0 || level > 7 || !sources_[level]) return;
    irr_ |= uint8_t(1 << level);
    loop_.note_activity();
    update();
}

uint8_t Pic::acknowledge() {
    uint8_t req = irr_ & ~imr_;
    int l = highest(req);
    loop_.note_activity();
    vanished_ = false;
    if (l >= 8 || l >= highest(isr_)) {
        // Nothing left to acknowledge: the 8259A answers with level 7's vector and sets
        // no in-service bit.
        update();
        return uint8_t(base_ + 7);
    }
    irr_ &= uint8_t(~(1 << l));
    isr_ |= uint8_t(1 << l);
    update();
    return uint8_t(base_ + l);
}

uint8_t Pic::io_read(uint16_t port) {
    if ((port & 1) == 0) return read_isr_ ? isr_ : irr_;
    return imr_;
}

void Pic::io_write(uint16_t port, uint8_t v) {
    loop_.note_activity();
    if ((port & 1) == 0) {
        if (v & 0x10) {  // ICW1: start of initialisation
            init_step_ = 2;
            icw4_needed_ = v & 0x01;
            single_ = v & 0x02;
            imr_ = 0;
            isr_ = 0;
            irr_ = 0;
            read_isr_ = false;
            vanished_ = false;
        } else if ((v & 0x18) == 0x08) {  // OCW3
            if ((v & 0x02)) read_isr_ = v & 0x01;
        } else {  // OCW2
            switch (v & 0xE0) {
            case 0x20: {  // non-specific EOI: the highest level in service
                int l = highest(isr_);
                if (l < 8) isr_ &= uint8_t(~(1 << l));
                break;
            }
            case 0x60:  // specific EOI
                isr_ &= uint8_t(~(1 << (v & 7)));
                break;
            default: break;
            }
        }
    } else {
        switch (init_step_) {
        case 2:
            base_ = v & 0xF8;
            init_step_ = !single_ ? 3 : icw4_needed_ ? 4 : 0;
            break;
        case 3: init_step_ = icw4_needed_ ? 4 : 0; break;
        case 4: init_step_ = 0; break;
        default: imr_ = v; break;
        }
    }
    update();
}

}  // namespace pc
