// A stand-in for libFuzzer's driver, for the test suite: replays every seed file of the
// folders named, then runs a bounded, deterministic mutation loop over them (a fixed
// random seed; bit flips, truncations, inserted and overwritten constants, copied
// stretches). A finding aborts the process the same way as under libFuzzer, so the test
// fails with the sanitizer's report and the input is saved for replay.
//   <harness>-replay [--runs N] [--seconds S] [--seed K] [--save DIR] <file or folder>...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Values that sit on the edges ELF and DWARF readers check: sizes, counts, section and
// symbol types, DWARF forms, and the all-ones patterns.
constexpr uint64_t kConstants[] = {0,    1,    2,    3,    4,    8,    9,    0x0b, 0x10,
                                   0x18, 0x20, 0x40, 0x7f, 0x80, 0xff, 0x100, 0x7fff,
                                   0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xfffffffe,
                                   0xffffffff, 0xffffffffffffffffull, 0x8000000000000000ull};

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 2: {  // overwrite with a constant of 1, 2, 4 or 8 bytes
        const uint64_t v = kConstants[pick(std::size(kConstants))];
        const size_t width = size_t{1} << (rng() % 4);
        if (b.size() < width) break;
        const size_t at = pick(b.size() - width + 1);
        for (size_t k = 0; k < width; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
        break;
      }
      case 3: {  // insert a constant byte run
        const uint8_t v = static_cast<uint8_t>(kConstants[pick(std::size(kConstants))]);
        b.insert(b.begin() + static_cast<ptrdiff_t>(pick(b.size() + 1)), 1 + pick(8), v);
        break;
      }
      case 4:  // a random byte
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(rng());
        break;
      case 5: {  // copy a stretch over another place
        if (b.size() < 2) break;
        const size_t len = 1 + pick(std::min<size_t>(b.size() / 2, 64));
        const size_t from = pick(b.size() - len + 1), to = pick(b.size() - len + 1);
        std::memmove(b.data() + to, b.data() + from, len);
        break;
      }
    }
  }
  return b;
}

// Saved before running, so an abort leaves the input that caused it.
void save_current(const std::string& folder, const Bytes& b) {
  if (folder.empty()) return;
  std::ofstream out(fs::path(folder) / "current-input", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 500;
  double seconds = 10;
  uint64_t seed = 1;
  std::string save;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--save" && i + 1 < argc) save = argv[++i];
    else inputs.emplace_back(a);
  }
  std::vector<fs::path> files;
  for (const auto& in : inputs) {
    if (fs::is_directory(in)) {
      for (const auto& e : fs::directory_iterator(in))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(in)) {
      files.push_back(in);
    } else {
      std::fprintf(stderr, "no such seed file or folder: %s\n", in.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no seeds\n");
    return 2;
  }
  std::vector<Bytes> seeds;
  for (const auto& f : files) {
    seeds.push_back(read_file(f));
    save_current(save, seeds.back());
    LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
  }
  std::printf("replayed %zu seeds\n", seeds.size());

  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  size_t done = 0;
  for (; done < runs; ++done) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() > seconds) break;
    Bytes b = mutate(seeds[done % seeds.size()], rng);
    save_current(save, b);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("ran %zu mutated inputs in %.1f s (seed %llu)\n", done, elapsed.count(),
              static_cast<unsigned long long>(seed));
  if (!save.empty()) fs::remove(fs::path(save) / "current-input");
  return 0;
}
