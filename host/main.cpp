// probax: powers on the virtual PC, plugs in the wires and runs the PROBAX console.
#include <cstdio>
#include <cstring>

namespace {
const char kUsage[] =
    "usage: probax [--com1 WIRE] [--com2 WIRE] [--com3 WIRE] [--com4 WIRE] [--machine at|ps2]\n"
    "\n"
    "Runs PROBAX, the VARNEL test console, on a virtual PC in this terminal (80x25).\n"
    "\n"
    "WIRE is what is plugged into the port:\n"
    "  loopback     a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)\n"
    "  null:comN    a null-modem cable to COMn\n"
    "  none         nothing\n"
    "\n"
    "Defaults: COM1 loopback, COM2 loopback, COM3 and COM4 joined by a null-modem cable.\n";
}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::puts("PROBAX, the VARNEL test console, is not built yet: this launcher will power on the\n"
              "virtual PC, plug in the wires and run it here. See ./probax --help.");
    return 0;
}
