// tonsel: source positions of ELF addresses from DWARF.
//   tonsel PATH            resolve every function symbol of an ELF or a folder of ELFs
//   tonsel ELF ADDR...     print "<addr>: <row addr> <file>:<line>:<column>" per address
#include "dwarf/tonsel.h"

int main(int argc, char** argv) { return tonsel::main(argc, argv); }
