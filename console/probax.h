// PROBAX, the VARNEL test console: a DOS program for the 80x25 colour text screen of the
// virtual PC. It draws through INT 10h, reads keys through INT 16h and INT 21h, and
// exercises every library function from three menus.
#pragma once

namespace pc {
class Machine;
}

namespace probax {

// Runs PROBAX on `m` (its console services installed, in the text mode it is in) until the
// user chooses function 0. Returns the exit status: 0, or 1 when the console could not
// obtain its buffers from the far heap at start. The library calls it makes work on the PC
// powered on last, which `m` must be.
int probax_run(pc::Machine& m);

}  // namespace probax
