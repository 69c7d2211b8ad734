// brenna_scan: lists the trace configurations of a trace root, exports chosen ones as trace
// processor configuration files, or runs the trace processor over them.
#include "trace/brenna_scan.h"

int main(int argc, char** argv) { return brenna_scan::main(argc, argv); }
