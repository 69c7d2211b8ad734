// lorrim: the trace bundle validator's command line. Checks a processed trace bundle's
// rows and, with -e, replays its traced control flow on the bundle's ELF files; with -s
// writes a shrunk test CSV beside the bundle's trace CSV.
//
// Exit status: 0 when the bundle validates and after shrinking, 1 when validation fails
// or the bundle cannot be read, 2 for a rejected command line.
#include "trace/lorrim.h"

int main(int argc, char** argv) { return lorrim::main(argc, argv); }
