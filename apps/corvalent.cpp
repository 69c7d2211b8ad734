// corvalent: slices one ELF into its ELF information, symbol map, call graph, segments and
// blocks tables and assembly listing (usage: slicer -e ELF [outputs...]).
#include "analysis/process.h"

int main(int argc, char** argv) { return corvalent::run_slicer(argc, argv); }
