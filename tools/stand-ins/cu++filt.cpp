// Test equipment: a stand-in for the CUDA demangler. "cu++filt -p" reads one name per
// line from standard input (or takes them as arguments) and prints each Itanium name
// demangled without its parameter list ("_ZN2ns5scaleEPff" gives "ns::scale"); a name it
// cannot demangle is printed unchanged. Always exits 0 unless asked to fail.
#include <llvm/Demangle/Demangle.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "stand_in_common.h"

namespace {

std::string demangle(const std::string& name, bool no_params) {
  llvm::ItaniumPartialDemangler d;
  if (d.partialDemangle(name.c_str())) return name;
  char* text = no_params && d.isFunction() ? d.getFunctionName(nullptr, nullptr) : d.finishDemangle(nullptr, nullptr);
  if (!text) return name;
  std::string out = text;
  std::free(text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::log_call(argc, argv);
  if (stand_in::should_fail("filt")) return 1;
  bool no_params = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-p")
      no_params = true;
    else
      names.push_back(a);
  }
  if (names.empty()) {
    std::string line;
    while (std::getline(std::cin, line)) names.push_back(line);
  }
  for (const auto& n : names) std::cout << demangle(n, no_params) << '\n';
  return 0;
}
