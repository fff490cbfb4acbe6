// The DOS console functions, INT 21h. Output goes to the screen through the BIOS teletype
// (INT 10h AH=0Eh), input comes from the BIOS keyboard service (INT 16h), as the console
// device does it. Break checking (Ctrl-C, INT 23h) is not done: Ctrl-C is an ordinary key.
//   AH=01h  read a key (waits) and echo it; AL = the character.
//   AH=02h  write DL; a TAB goes on with blanks to the next multiple of 8 columns. AL = DL.
//   AH=06h  DL=FFh: a key if there is one (ZF clear, AL = the character), else ZF set and
//           AL = 0, without waiting. Any other DL: write it as it is; AL = DL.
//   AH=07h, AH=08h  read a key without echo (waits); AL = the character.
//   AH=09h  write the string at DS:DX up to its '$'; AL = '$'.
//   AH=0Ah  buffered input into DS:DX: byte 0 the size (the characters and the closing CR
//           it can hold), byte 1 returns the count (without the CR), then the characters
//           and CR. Keys are echoed (control characters as ^X, TAB as blanks to the next
//           tab stop). Backspace, DEL and Left erase the last character from the screen
//           too. A character past the size is refused with a bell (BEL). Escape cancels
//           the line: "\" is shown, and entry starts again on the next row under the
//           column where it began. Ctrl-J goes on at the next row without storing a
//           character. The buffer's earlier line (byte 1 = its length, with its CR in
//           place) is the template: F1 and Right copy its next character, F3 the rest of
//           it, Del skips one. Enter ends the line; only the CR is echoed.
//   AH=0Bh  AL = FFh if a key is waiting, else 0.
//   AH=0Ch  empty the keyboard buffer, then run function AL if it is 01h, 06h, 07h, 08h
//           or 0Ah (AL = 0 otherwise).
// Other functions return AL = 0.
// An extended key (character 0 and a scan code) reads as two characters through 01h, 06h,
// 07h and 08h: first 0, then the scan code on the next call; 0Bh reports the second
// character as waiting.
#pragma once

#include "pc/machine.h"

namespace pc {

// Installs INT 21h. Part of install_console_services.
void install_dos(Machine& m);

// The screen and keyboard services of the console: INT 10h (pc/video.h), INT 16h
// (pc/keyboard.h) and INT 21h, with their data-area state. Called by the BIOS at power-on.
void install_console_services(Machine& m);

}  // namespace pc
