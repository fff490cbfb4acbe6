// A device on the PC's I/O bus: the machine calls it for the ports mapped to it.
#pragma once

#include <cstdint>

namespace pc {

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t port) = 0;
    virtual void io_write(uint16_t port, uint8_t value) = 0;
};

}  // namespace pc
