// Real-mode addresses: segment:offset far pointers into the PC's 1 MiB.
#pragma once

#include <cstdint>

namespace pc {

constexpr uint32_t kMemorySize = 0x100000;  // 1 MiB; addresses wrap as on an 8086

struct FarPtr {
    uint16_t off = 0;
    uint16_t seg = 0;

    constexpr FarPtr() = default;
    constexpr FarPtr(uint16_t segment, uint16_t offset) : off(offset), seg(segment) {}

    constexpr uint32_t linear() const { return (uint32_t(seg) * 16 + off) & (kMemorySize - 1); }
    constexpr bool is_null() const { return seg == 0 && off == 0; }
    constexpr FarPtr operator+(int d) const { return FarPtr(seg, uint16_t(off + d)); }
    // As stored in memory: offset word, then segment word.
    constexpr uint32_t dword() const { return uint32_t(seg) << 16 | off; }
    static constexpr FarPtr from_dword(uint32_t v) { return FarPtr(uint16_t(v >> 16), uint16_t(v)); }
    // The segment:offset with the smallest offset for a linear address.
    static constexpr FarPtr normal(uint32_t linear) {
        return FarPtr(uint16_t(linear >> 4), uint16_t(linear & 15));
    }
    constexpr bool operator==(const FarPtr&) const = default;
};

}  // namespace pc
