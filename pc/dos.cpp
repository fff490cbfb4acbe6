/*
 * Answers the INT 21h console calls by issuing BIOS interrupts on the same machine: INT 10h draws
 * and reports the cursor column, INT 16h tests for and fetches keys. Single-character reads go
 * through read_char, which may leave the second half of an extended key in the console state for
 * the next call. Line input fetches key words directly, edits its own copy of the line and writes
 * the caller's buffer at Enter.
 */
#include "pc/dos.h"

#include <memory>
#include <vector>

#include "pc/bios.h"
#include "pc/keyboard.h"
#include "pc/video.h"

namespace pc {

namespace {

constexpr uint8_t kBel = 0x07, kBs = 0x08, kTab = 0x09, kLf = 0x0A, kCr = 0x0D, kEsc = 0x1B, kDel = 0x7F;

class Dos {
public:
    explicit Dos(Machine& m) : m_(m), state_(detail::console_state(m)) {}

    Exit int21(Regs& r) {
        // An x86 interrupt is entered with interrupts off; the keyboard waits below need them on,
        // or no keystroke would arrive.
        m_.sti();
        switch (r.ah()) {
        case 0x01: {
            uint8_t c = read_char();
            put(c);
            r.set_al(c);
            break;
        }
        case 0x02:
            put(r.dl());
            r.set_al(r.dl());
            break;
        case 0x06:
            if (r.dl() == 0xFF) {
                bool ready = char_ready();
                r.set_al(ready ? read_char() : 0);
                r.set_zf(!ready);
            } else {
                tty(r.dl());
                r.set_al(r.dl());
            }
            break;
        case 0x07:
        case 0x08: r.set_al(read_char()); break;
        case 0x09: {
            FarPtr p(r.ds, r.dx);
            // The offset wraps within the segment, so 65536 steps visit each byte once and a
            // string without '$' still ends.
            for (uint32_t i = 0; i < 0x10000; ++i) {
                uint8_t c = m_.peek8(p + int(i));
                if (c == '$') break;
                put(c);
            }
            r.set_al('$');
            break;
        }
        case 0x0A: buffered_input(FarPtr(r.ds, r.dx)); break;
        case 0x0B: r.set_al(char_ready() ? 0xFF : 0); break;
        case 0x0C: {
            // A scan code still owed belongs to the keys being discarded; if kept, it could come
            // out as the first character of the function run below.
            state_.dos_scan_pending = false;
            for (;;) {
                Regs k;
                k.ax = 0x0100;
                m_.int86(0x16, k);
                if (k.flags & Regs::ZF) break;
                k.ax = 0x0000;
                m_.int86(0x16, k);
            }
            uint8_t fn = r.al();
            // The list leaves out 0Ch, so the call nests one level at most; AH carries the
            // function in and is put back afterwards.
            if (fn == 0x01 || fn == 0x06 || fn == 0x07 || fn == 0x08 || fn == 0x0A) {
                r.set_ah(fn);
                int21(r);
                r.set_ah(0x0C);
            } else {
                r.set_al(0);
            }
            break;
        }
        default: r.set_al(0); break;
        }
        return Exit::iret();
    }

private:
    uint8_t page() { return m_.peek8(bda::kActivePage) & 7; }

    void tty(uint8_t c) {
        Regs v;
        v.ax = uint16_t(0x0E00 | c);
        v.bx = uint16_t(page() << 8 | 0x07);
        m_.int86(0x10, v);
    }

    uint8_t cursor_col() {
        Regs v;
        v.ax = 0x0300;
        v.bx = uint16_t(page() << 8);
        m_.int86(0x10, v);
        return v.dl();
    }

    // Console output with TAB expanded.
    void put(uint8_t c) {
        if (c != kTab) {
            tty(c);
            return;
        }
        for (int n = 8 - cursor_col() % 8; n > 0; --n) tty(' ');
    }

    // A keystroke from the BIOS: AX as INT 16h AH=00h returns it (waits).
    uint16_t bios_key() {
        Regs k;
        k.ax = 0x0000;
        m_.int86(0x16, k);
        return k.ax;
    }

    bool char_ready() {
        if (state_.dos_scan_pending) return true;
        Regs k;
        k.ax = 0x0100;
        m_.int86(0x16, k);
        return !(k.flags & Regs::ZF);
    }

    // One character; an extended key gives 0 now and its scan code on the next call.
    uint8_t read_char() {
        if (state_.dos_scan_pending) {
            state_.dos_scan_pending = false;
            return state_.dos_scan;
        }
        uint16_t key = bios_key();
        // A key word of 3B00h returns 0 now and leaves 3Bh for the next call.
        if ((key & 0xFF) == 0) {
            state_.dos_scan_pending = true;
            state_.dos_scan = uint8_t(key >> 8);
        }
        return uint8_t(key);
    }

    // Function 0Ah.
    void buffered_input(FarPtr buf) {
        uint8_t size = m_.peek8(buf);
        if (size == 0) return;
        // Keys come from bios_key below, not read_char, so a leftover scan code would otherwise
        // surface after the line.
        state_.dos_scan_pending = false;
        const size_t limit = size - 1u;

        std::vector<uint8_t> tmpl;
        uint8_t old = m_.peek8(buf + 1);
        // The old line is taken when its CR lies inside the buffer: with size 8, a count of 7
        // needs the CR at offset 9, the last byte, and a count of 8 is rejected.
        if (old < size && m_.peek8(buf + 2 + old) == kCr)
            for (int i = 0; i < old; ++i) tmpl.push_back(m_.peek8(buf + 2 + i));
        size_t tpos = 0;

        const int start = cursor_col();
        std::vector<uint8_t> line;
        // The column after the first n characters of the line, as they were echoed.
        auto column = [&](size_t n) {
            // From column 5 a TAB gives (5 | 7) + 1 = 8, and a control character after it 10. This
            // has to agree with what add draws, or rubout erases the wrong width.
            int col = start;
            for (size_t i = 0; i < n; ++i) {
                uint8_t c = line[i];
                col = c == kTab ? (col | 7) + 1 : c < 0x20 ? col + 2 : col + 1;
            }
            return col;
        };
        auto add = [&](uint8_t c) {
            int col = column(line.size());
            line.push_back(c);
            if (c == kTab) {
                for (int n = 8 - col % 8; n > 0; --n) tty(' ');
            } else if (c < 0x20) {
                tty('^');
                tty(uint8_t(c + 0x40));
            } else {
                tty(c);
            }
        };
        // The width depends on where the character began, so it is the difference of two columns:
        // a TAB entered at column 5 takes three rounds of backspace, blank, backspace. Stepping
        // tpos back offers the template character again.
        auto rubout = [&] {
            if (line.empty()) return;
            int width = column(line.size()) - column(line.size() - 1);
            line.pop_back();
            for (int i = 0; i < width; ++i) {
                tty(kBs);
                tty(' ');
                tty(kBs);
            }
            if (tpos > 0) --tpos;
        };
        // The limit is checked here because add does not check it. F3 passes the whole template
        // length, and the loop stops where the template or the room ends, without a bell.
        auto copy_template = [&](size_t n) {
            for (; n > 0 && tpos < tmpl.size() && line.size() < limit; --n) add(tmpl[tpos++]);
        };

        for (;;) {
            uint16_t key = bios_key();
            uint8_t c = uint8_t(key), sc = uint8_t(key >> 8);
            if (c == 0) {
                switch (sc) {
                case scan::kLeft: rubout(); break;
                case scan::kRight:
                case scan::kF1: copy_template(1); break;
                case scan::kF3: copy_template(tmpl.size()); break;
                case scan::kDelete:
                    if (tpos < tmpl.size()) ++tpos;
                    break;
                default: break;  // no meaning while a line is entered
                }
                continue;
            }
            switch (c) {
            case kCr:
                // The line holds at most size - 1 characters, so the count fits its byte and the
                // CR lands no further than offset size + 1.
                for (size_t i = 0; i < line.size(); ++i) m_.poke8(buf + 2 + int(i), line[i]);
                m_.poke8(buf + 2 + int(line.size()), kCr);
                m_.poke8(buf + 1, uint8_t(line.size()));
                tty(kCr);
                return;
            case kBs:
            case kDel: rubout(); break;
            case kEsc:
                tty('\\');
                tty(kCr);
                tty(kLf);
                for (int i = 0; i < start; ++i) tty(' ');
                line.clear();
                tpos = 0;
                break;
            case kLf:
                tty(kCr);
                tty(kLf);
                break;
            default:
                // One byte is kept for the CR: with size 1 the limit is 0 and an ordinary key just
                // rings.
                if (line.size() >= limit) {
                    tty(kBel);
                    break;
                }
                add(c);
                if (tpos < tmpl.size()) ++tpos;
                break;
            }
        }
    }

    Machine& m_;
    detail::ConsoleState& state_;
};

}  // namespace

void install_dos(Machine& m) {
    // The handler captures the shared pointer, which keeps the Dos object alive; the Machine it
    // refers to must outlive both.
    auto dos = std::make_shared<Dos>(m);
    m.bios().set_service(0x21, [dos](Regs& r) { return dos->int21(r); });
}

void install_console_services(Machine& m) {
    install_keyboard(m);
    install_video(m);
    install_dos(m);
}

}  // namespace pc
