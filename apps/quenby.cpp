// quenby: the batch data provider. "quenby cache <root>/<project>/<version>/<arch>/Bins"
// builds the per-ELF analysis caches of that project version and architecture, or with
// "--status" reports on them in "status.csv" beside the ELF files.
#include "trace/quenby.h"

int main(int argc, char** argv) { return quenby::main(argc, argv); }
