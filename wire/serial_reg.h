// The 8250/16450 UART's registers and bits, one vocabulary for the device (pc/uart.cpp), what
// plugs into it (the connector's line bits are the MCR's and the MSR's) and the driver that
// programs it. Names as the datasheet's and as Linux's serial_reg.h give them. Offsets are
// from the UART's base address; DLAB (LCR bit 7) turns offsets 0 and 1 into the divisor.
#pragma once

#include <cstdint>

namespace serial_reg {

// Offsets.
constexpr uint8_t UART_RX = 0;   // receive buffer (read, DLAB 0)
constexpr uint8_t UART_TX = 0;   // transmit holding (write, DLAB 0)
constexpr uint8_t UART_DLL = 0;  // divisor latch, low byte (DLAB 1)
constexpr uint8_t UART_DLM = 1;  // divisor latch, high byte (DLAB 1)
constexpr uint8_t UART_IER = 1;  // interrupt enable (DLAB 0)
constexpr uint8_t UART_IIR = 2;  // interrupt identification (read)
constexpr uint8_t UART_FCR = 2;  // FIFO control (write; a 16450 has none)
constexpr uint8_t UART_LCR = 3;  // line control
constexpr uint8_t UART_MCR = 4;  // modem control
constexpr uint8_t UART_LSR = 5;  // line status
constexpr uint8_t UART_MSR = 6;  // modem status
constexpr uint8_t UART_SCR = 7;  // scratch

// Interrupt enable.
constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmit holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status
constexpr uint8_t UART_IER_ALL = 0x0F;   // the bits a 16450 has

// Interrupt identification: bit 0 clear while a cause is pending, bits 1-3 which one.
constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_ID = 0x0E;
constexpr uint8_t UART_IIR_MSI = 0x00;         // modem status changed (lowest priority)
constexpr uint8_t UART_IIR_THRI = 0x02;        // transmit holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;         // received data available
constexpr uint8_t UART_IIR_RLSI = 0x06;        // receiver line status (highest)
constexpr uint8_t UART_IIR_RX_TIMEOUT = 0x0C;  // a 16550's FIFO time-out (not on a 16450)
constexpr uint8_t UART_IIR_ZERO_NO_FIFO = 0xF8; // bits 3-7: all read 0 while no FIFO is on

// Line control.
constexpr uint8_t UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN6 = 0x01, UART_LCR_WLEN7 = 0x02, UART_LCR_WLEN8 = 0x03;
constexpr uint8_t UART_LCR_WLEN = 0x03;   // data bits - 5
constexpr uint8_t UART_LCR_STOP = 0x04;   // two stop bits (one and a half with 5 data bits)
constexpr uint8_t UART_LCR_PARITY = 0x08; // a parity bit
constexpr uint8_t UART_LCR_EPAR = 0x10;   // even parity
constexpr uint8_t UART_LCR_SPAR = 0x20;   // stick parity (mark or space)
constexpr uint8_t UART_LCR_SBC = 0x40;    // set break: TX held at space
constexpr uint8_t UART_LCR_DLAB = 0x80;   // divisor latch access
constexpr uint8_t UART_LCR_FORMAT = 0x3F; // the frame format bits

// Modem control.
constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;  // on a PC card: gates the interrupt output
constexpr uint8_t UART_MCR_LOOP = 0x10;  // the UART's own loopback
constexpr uint8_t UART_MCR_OUTPUTS = 0x0F;
constexpr uint8_t UART_MCR_ALL = 0x1F;

// Line status.
constexpr uint8_t UART_LSR_DR = 0x01;    // data ready
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmit holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty (shift register too)
constexpr uint8_t UART_LSR_BRK_ERROR_BITS = 0x1E;  // OE PE FE BI: cleared by reading LSR

// Modem status: changes in bits 0-3 (cleared by reading MSR), the lines in bits 4-7.
constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;  // trailing edge of RI
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_LINES = 0xF0;

// The divisor of a rate on the PC's 1.8432 MHz UART clock (16 clocks a bit).
constexpr uint32_t UART_CLOCK_BPS = 115200;

}  // namespace serial_reg
