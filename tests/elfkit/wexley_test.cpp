// The memory report entry: region budgets against the linker's own usage figures, the
// delta of two builds, and the heap summary with the real scan and with stand-in scans.
#include "elfkit/wexley.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "elfkit/heap_scan.h"
#include "support/errors.h"

namespace {

using wexley::json;
using wexley::WexleyOptions;

std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The keys come back in the object's own iteration order, so the tests that compare them with a
// vector check the order of the report's fields as well as their names.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// "Memory region Used Size" lines that GNU ld printed for the fixture ("FLASH: 412 B ...").
std::map<std::string, long long> linker_usage(const std::string& path) {
  // A file that cannot be opened makes the first getline fail, and the result is an empty map
  // rather than an error. The size assertion in the first test stops such a run before any figure
  // is compared.
  std::ifstream in(path);
  std::map<std::string, long long> used;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name, unit;
    long long size = 0;
    // Only rows that read as a name, a whole number and a unit count. The heading "Memory region
    // Used Size" fails at "region", which is no number. Because the extraction is tested first,
    // name holds at least one character when back() is called.
    if (!(row >> name >> size >> unit) || name.back() != ':') continue;
    long long scale = unit == "KB" ? 1024 : unit == "MB" ? 1024 * 1024 : unit == "GB" ? 1024LL << 20 << 10 : 1;
    // The key drops the colon that the linker prints after the region name, so callers look up
    // "FLASH" and not "FLASH:".
    used[name.substr(0, name.size() - 1)] = size * scale;
  }
  return used;
}

// Rows are the lines of the region table, and the caller puts newlines between them. The caller
// also owns the file and removes it once the report has been made.
std::string write_map(const std::string& name, const std::string& rows) {
  std::string path = (std::filesystem::temp_directory_path() / ("wexley_" + name + ".map")).string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the path is returned.
  std::ofstream(path) << "Memory Configuration\n\nName Origin Length Attributes\n" << rows << "\n";
  return path;
}

TEST(Wexley, RegionUsageEqualsTheLinkersOwn) {
  WexleyOptions options;
  options.map_file = fx("mem_app.map");
  json r = wexley::wexley(fx("mem_app.elf"), options);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"elf_path", "elf_type", "architecture", "sections", "summary",
                                                  "top_consumers", "mode", "memory_regions", "warnings"}));
  auto usage = linker_usage(fx("mem_app.usage"));
  // An assertion, because operator[] on the usage map would add a zero entry for an absent region,
  // and the comparisons below would then run against a made-up figure.
  ASSERT_EQ(usage.size(), 2u);
  // FLASH holds the load image of .data beside code and constants.
  EXPECT_EQ(r["memory_regions"]["FLASH"]["used"], usage["FLASH"]);
  EXPECT_EQ(r["memory_regions"]["RAM"]["used"], usage["RAM"]);
  // In this build the region figure and the sum of section sizes agree. The two variants below
  // show that this does not hold in general.
  EXPECT_EQ(r["memory_regions"]["FLASH"]["used"], r["summary"]["rom_total"]);
  EXPECT_EQ(r["memory_regions"]["RAM"]["used"], r["summary"]["ram_static_total"]);
  // Output sections aligned apart leave gaps that the region uses, though no section
  // holds them, and so does a first section placed past the region's origin (a boot
  // header's slot): the linker counts from the origin to the highest address used.
  for (const std::string variant : {"mem_gaps", "mem_slot"}) {
    options.map_file = fx(variant + ".map");
    json gaps = wexley::wexley(fx(variant + ".elf"), options);
    auto gaps_usage = linker_usage(fx(variant + ".usage"));
    EXPECT_EQ(gaps["memory_regions"]["FLASH"]["used"], gaps_usage["FLASH"]) << variant;
    EXPECT_EQ(gaps["memory_regions"]["RAM"]["used"], gaps_usage["RAM"]) << variant;
    // The linker's figure must be strictly larger than the sum of the sections; otherwise the
    // fixture would have no gap and the equalities above would not tell the two ways of counting
    // apart.
    EXPECT_GT(gaps_usage["FLASH"], gaps["summary"]["rom_total"].get<long long>()) << variant;
  }
  options.map_file = fx("mem_app.map");
  EXPECT_EQ(keys_of(r["memory_regions"]["FLASH"]), (std::vector<std::string>{"origin", "length", "used", "usage_pct"}));
  EXPECT_EQ(r["memory_regions"]["FLASH"]["origin"], "0x08000000");
  // Scaling by 1000 before rounding and dividing by 10 afterwards keeps one decimal: 412 bytes of
  // 32768 give 12.57, rounded to 13, so 1.3 percent. Comparing the dumped text also checks how the
  // number is printed.
  EXPECT_EQ(r["memory_regions"]["RAM"]["usage_pct"].dump(),
            json(std::round(usage["RAM"] * 1000.0 / 32768) / 10).dump());
  EXPECT_TRUE(r["warnings"].empty());
}

TEST(Wexley, RegionBoundsAndPercentages) {
  // .text (600) starts at 0x08000000, .rodata (200) at 0x08000258.
  std::string map = write_map("bounds", "TEXT 0x08000000 0x258 rx\nZERO 0x08000000 0 r\nBOTH 0x08000000 0x320\n"
                                        "INSIDE 0x08000001 0x1000\n");
  WexleyOptions options;
  options.map_file = map;
  json regions = wexley::wexley(fx("mem_worked.elf"), options)["memory_regions"];
  std::filesystem::remove(map);
  // 0x258 is 600, exactly the size of .text, so the region is full. .rodata starts at the first
  // address past its end and adds nothing.
  EXPECT_EQ(regions["TEXT"].dump(), R"({"origin":"0x08000000","length":600,"used":600,"usage_pct":100.0})");
  // The origin is the same as that of TEXT, but a region of length zero holds no section, and its
  // percentage is null because there is nothing to divide by.
  EXPECT_EQ(regions["ZERO"].dump(), R"({"origin":"0x08000000","length":0,"used":0,"usage_pct":null})");
  // .rodata begins right where .text ends (0x08000000 + 600 = 0x08000258), so the two make 600 +
  // 200 = 800 bytes without a gap.
  EXPECT_EQ(regions["BOTH"]["used"], 800);
  // .text starts below the origin: .rodata is the region's, counted from the origin.
  EXPECT_EQ(regions["INSIDE"]["used"], 0x320 - 1);

  // A table copied into RAM counts in FLASH where its image is stored.
  std::string arrays = write_map("arrays", "FLASH 0x08000000 0x1000 rx\nRAM 0x20000000 0x1000 rwx\n");
  options.map_file = arrays;
  json copied = wexley::wexley(fx("mem_arrays.elf"), options)["memory_regions"];
  std::filesystem::remove(arrays);
  // The last 12 bytes are the stored image of the table that takes up the 12 bytes of RAM checked
  // below, so the same table is counted once in each region.
  EXPECT_EQ(copied["FLASH"]["used"], 256 + 4 + 8 + 12);
  EXPECT_EQ(copied["RAM"]["used"], 12);

  // Percentages have one decimal, and a zero whole gives null. Exact ties go to the even digit:
  // 49/400 is 12.25 and becomes 12.2, 51/400 is 12.75 and becomes 12.8. 5/10000 is 0.05, which as
  // a double lies slightly above the tie, so it becomes 0.1.
  struct Case { long long part, whole; const char* text; };
  for (const Case& c : std::vector<Case>{{1000, 1024, "97.7"}, {256, 1024, "25.0"}, {1, 0, "null"},
                                         {-3, 8, "-37.5"}, {49, 400, "12.2"}, {51, 400, "12.8"}, {5, 10000, "0.1"}})
    EXPECT_EQ(wexley::percentage(c.part, c.whole).dump(), c.text) << c.part << "/" << c.whole;
}

TEST(Wexley, MapWarningsAndRelocatableInput) {
  WexleyOptions none;
  json plain = wexley::wexley(fx("mem_worked.elf"), none);
  // Without a map the memory_regions key is still there with a null value, while the heap and
  // all_symbols parts, which were not asked for, are absent as keys.
  EXPECT_TRUE(plain["memory_regions"].is_null());
  EXPECT_EQ(plain["warnings"], json::array());
  EXPECT_FALSE(plain.contains("heap"));
  EXPECT_FALSE(plain.contains("all_symbols"));

  WexleyOptions empty;
  empty.map_file = "";
  EXPECT_EQ(wexley::wexley(fx("mem_worked.elf"), empty)["warnings"], json::array());

  WexleyOptions missing;
  missing.map_file = fx("no_such.map");
  // A map that does not exist is no failure of the whole report: the call returns normally, with
  // one warning and null regions.
  json m = wexley::wexley(fx("mem_worked.elf"), missing);
  ASSERT_EQ(m["warnings"].size(), 1u);
  EXPECT_EQ(m["warnings"][0]["code"], "MAP_FILE_NOT_FOUND");
  EXPECT_TRUE(m["memory_regions"].is_null());

  // The same absent path is used with an object file. Only the relocatable warning is expected, so
  // the kind of input decides before the existence of the map matters.
  json o = wexley::wexley(fx("mem_a.o"), missing);
  EXPECT_EQ(o["warnings"].dump(),
            json::array({{{"code", "MAP_FILE_IGNORED_RELOCATABLE"},
                          {"path", fx("no_such.map")},
                          {"detail", "Map file is not applicable to relocatable (.o) input; region budgets "
                                     "require a linked binary."}}})
                .dump());

  WexleyOptions to_nothing;
  to_nothing.comparing_elf_path = "";
  EXPECT_THROW(wexley::wexley(fx("mem_worked.elf"), to_nothing), corvalent::CorvalentException);
}

TEST(Wexley, DeltaOfTwoBuilds) {
  WexleyOptions options;
  options.comparing_elf_path = fx("mem_grow.elf");
  options.map_file = fx("mem_app.map");
  // The first argument is the base build and comparing_elf_path the current one, so growth in
  // mem_grow.elf shows as a positive delta.
  json d = wexley::wexley(fx("mem_app.elf"), options);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"mode", "base_elf", "current_elf", "architecture", "section_deltas",
                                                  "summary_delta", "symbol_deltas", "memory_regions_delta",
                                                  "warnings"}));
  // Single reports of both builds serve as an independent source for the totals that the delta
  // must reproduce.
  json base = wexley::wexley_from_elf(fx("mem_app.elf")).report;
  json grow = wexley::wexley_from_elf(fx("mem_grow.elf")).report;
  // Starting from zero makes the check below fail if no .text entry is found.
  long long text_delta = 0;
  for (const json& s : d["section_deltas"])
    if (s["name"] == ".text") text_delta = s["delta"];
  EXPECT_GT(text_delta, 0);
  // The code total moves by exactly as much as .text, so no other section adds to the change in
  // code size.
  EXPECT_EQ(d["summary_delta"]["code_size"]["delta"], text_delta);
  EXPECT_EQ(d["summary_delta"]["rom_total"]["delta"],
            grow["summary"]["rom_total"].get<long long>() - base["summary"]["rom_total"].get<long long>());
  // mem_b.c's helper grew; its namesake in mem_a.c did not (code after it may move).
  const json* helper = nullptr;
  for (const json& e : d["symbol_deltas"]["rom"]) {
    // Static functions of the same name are told apart by a source file prefix. Without it the two
    // helpers would share one key and the change could not be assigned to either.
    EXPECT_NE(e["name"], "mem_a.c_helper");
    if (e["name"] == "mem_b.c_helper") helper = &e;
  }
  // Stops the test before the pointer is used if the entry was not found, and prints the symbol
  // lists to show what was there instead.
  ASSERT_TRUE(helper) << d["symbol_deltas"].dump();
  EXPECT_EQ((*helper)["status"], "changed");
  EXPECT_GT((*helper)["delta"].get<long long>(), 0);
  EXPECT_EQ(d["symbol_deltas"]["rom"][0]["name"], "mem_b.c_helper");  // the largest change
  EXPECT_TRUE(d["symbol_deltas"]["ram"].empty());
  const json& flash = d["memory_regions_delta"]["FLASH"];
  EXPECT_EQ(keys_of(flash),
            (std::vector<std::string>{"base_used", "current_used", "delta", "length", "base_pct", "current_pct"}));
  EXPECT_EQ(flash["base_used"], base["summary"]["rom_total"]);
  EXPECT_EQ(flash["current_used"], grow["summary"]["rom_total"]);
  EXPECT_EQ(d["memory_regions_delta"]["RAM"]["delta"], 0);
}

TEST(Wexley, DeltaOfAnElfWithItself) {
  WexleyOptions options;
  options.comparing_elf_path = fx("mem_worked.elf");
  json d = wexley::wexley(fx("mem_worked.elf"), options);
  // Unchanged sections stay in the list with a zero delta, whereas unchanged symbols are left out,
  // as the empty lists below show.
  for (const json& s : d["section_deltas"]) {
    EXPECT_EQ(s["delta"], 0);
    EXPECT_EQ(s["delta_pct"].dump(), "0.0");
  }
  for (auto& [k, v] : d["summary_delta"].items()) EXPECT_EQ(v["delta"], 0) << k;
  EXPECT_EQ(d["symbol_deltas"].dump(), R"({"rom":[],"ram":[]})");
  EXPECT_TRUE(d["memory_regions_delta"].is_null());
}

TEST(Wexley, DeltaSectionsAndSymbols) {
  WexleyOptions options;
  options.comparing_elf_path = fx("mem_wide.elf");
  json d = wexley::wexley(fx("mem_worked.elf"), options);
  EXPECT_EQ(d["architecture"], "EM_X86_64");
  std::vector<std::string> names;
  for (const json& s : d["section_deltas"]) names.push_back(s["name"]);
  // Sections of the base build come first, including .rodata, which has gone from the current one.
  // The new .far follows at the end.
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".rodata", ".data", ".bss", ".far"}));
  EXPECT_EQ(d["section_deltas"][1].dump(),
            R"({"name":".rodata","base_size":200,"current_size":0,"delta":-200,"delta_pct":-100.0,"type":"rodata","memory_region":"ROM"})");
  // Growth from a base of zero is reported as 100.0, unlike percentage(), which gives null for a
  // zero whole.
  EXPECT_EQ(d["section_deltas"][4].dump(),
            R"({"name":".far","base_size":0,"current_size":16,"delta":16,"delta_pct":100.0,"type":"rodata","memory_region":"ROM"})");
  EXPECT_EQ(d["summary_delta"]["bss_size"].dump(), R"({"base":100,"current":0,"delta":-100,"delta_pct":-100.0})");

  options.comparing_elf_path = fx("mem_sym_current.elf");
  json s = wexley::wexley(fx("mem_sym_base.elf"), options)["symbol_deltas"];
  // Entries are ordered by the size of the change without its sign: 300 added, 300 lost, then 50
  // removed. Added and removed symbols carry just a size, while changed ones carry both sizes and
  // the delta.
  EXPECT_EQ(s["rom"].dump(),
            R"([{"name":"fresh","status":"added","size":300},)"
            R"({"name":"shrunk","status":"changed","base_size":400,"current_size":100,"delta":-300},)"
            R"({"name":"gone","status":"removed","size":50}])");
  // Filed by where it lives in the comparing build.
  EXPECT_EQ(s["ram"].dump(), R"([{"name":"moved","status":"changed","base_size":8,"current_size":16,"delta":8}])");
  options.top_n = 1;
  EXPECT_EQ(wexley::wexley(fx("mem_sym_base.elf"), options)["symbol_deltas"]["rom"].size(), 1u);
  // A negative limit drops that many entries from the end, so -1 leaves two of the three ROM
  // symbols.
  options.top_n = -1;
  EXPECT_EQ(wexley::wexley(fx("mem_sym_base.elf"), options)["symbol_deltas"]["rom"].size(), 2u);
}

TEST(WexleyHeap, ScanOfTheFirmware) {
  WexleyOptions options;
  options.with_heap = true;
  json h = wexley::wexley(fx("mem_app.elf"), options)["heap"];
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"totals", "per_function", "top_callers"}));
  // malloc(64) and malloc(n * 4) in mem_a_entry, malloc(16) in mem_b_entry.
  EXPECT_EQ(h["totals"]["alloc_sites"], 3);
  // Constant sizes alone are summed: 64 + 16 = 80. The size n * 4 is not known from the code, so
  // that call counts as a dynamic site instead.
  EXPECT_EQ(h["totals"]["static_bytes"], 80);
  EXPECT_EQ(h["totals"]["dynamic_sites"], 1);
  EXPECT_EQ(h["totals"]["by_callee"].dump(), R"({"malloc":3})");
  json base = wexley::wexley_from_elf(fx("mem_app.elf")).report;
  for (const json& s : base["sections"]) {
    if (s["name"] == ".heap") {
      EXPECT_EQ(h["totals"]["heap_section_bytes"], s["size"]);
    }
  }
  EXPECT_EQ(h["top_callers"].dump(), R"([{"caller":"mem_a_entry","sites":2},{"caller":"mem_b_entry","sites":1}])");
  ASSERT_EQ(h["per_function"]["mem_a_entry"].size(), 2u);
  EXPECT_EQ(h["per_function"]["mem_a_entry"][0]["size"], 64);
  EXPECT_TRUE(h["per_function"]["mem_a_entry"][1]["size"].is_null());

  // The given set replaces the default allocators and does not extend them. With calloc alone, the
  // three malloc calls are no longer sites.
  options.allocators = heap::AllocatorSet{"calloc"};
  EXPECT_EQ(wexley::wexley(fx("mem_app.elf"), options)["heap"]["totals"]["alloc_sites"], 0);

  WexleyOptions delta;
  delta.with_heap = true;
  delta.comparing_elf_path = fx("mem_grow.elf");
  json hd = wexley::wexley(fx("mem_app.elf"), delta)["heap_delta"];
  // The second build has more code but the same allocations, so the counts match on both sides and
  // nothing is listed as added or removed.
  EXPECT_EQ(hd.dump(),
            R"({"alloc_sites_before":3,"alloc_sites_after":3,"static_bytes_before":80,"static_bytes_after":80,)"
            R"("dynamic_count_before":1,"dynamic_count_after":1,"added":[],"removed":[]})");
}

TEST(WexleyHeap, ScanOfAnAArch64Program) {
  heap::HeapReport r = wexley::scan_heap(fx("heap_a64.elf"), heap::DEFAULT_ALLOCATORS);
  // Of the three sites just malloc(48) has a known size, which makes 48 static bytes and two
  // dynamic sites. The heap section figure is zero here, not absent.
  EXPECT_EQ(r.totals.dump(),
            R"({"alloc_sites":3,"static_bytes":48,"dynamic_sites":2,"by_callee":{"malloc":2,"calloc":1},)"
            R"("heap_section_bytes":0})");
  std::string sites;
  // Flattens the report into one string, with "?" for a site whose size is unset, so that one
  // comparison covers callers, callees, sizes and order.
  for (const auto& [function, list] : r.per_function)
    for (const auto& site : list)
      sites += function + "->" + site.callee + "(" + (site.size ? std::to_string(*site.size) : "?") + ") ";
  // The program's own calloc calls malloc, and that call is a site too: the bodies of allocators
  // are scanned like other functions.
  EXPECT_EQ(sites, "calloc->malloc(?) use->malloc(48) use->calloc(?) ");
  heap::HeapReport t = wexley::scan_heap(fx("heap_tricore.elf"), heap::DEFAULT_ALLOCATORS);
  ASSERT_EQ(t.per_function.size(), 1u);
  EXPECT_EQ(t.per_function[0].first, "alloc");
  EXPECT_EQ(t.per_function[0].second, (std::vector<heap::AllocationSite>{{0x80000002, "malloc", 7}}));
  // A relocatable object has no call targets to name yet.
  EXPECT_THROW(wexley::scan_heap(fx("mem_a.o"), heap::DEFAULT_ALLOCATORS), corvalent::CorvalentException);
}

// Builds a report with functions f0, f1 and so on, where f(i) has counts[i] identical sites. A
// count of zero gives a function with an empty list. Counts must not be negative, since they are
// cast to an unsigned size. The totals stay zero because the caller ranking is taken from the
// lists.
heap::HeapReport fake_report(const std::vector<int>& counts) {
  heap::HeapReport r;
  r.totals = {{"alloc_sites", 0}, {"static_bytes", 0}, {"dynamic_sites", 0}, {"by_callee", json::object()}};
  for (size_t i = 0; i < counts.size(); ++i) {
    std::vector<heap::AllocationSite> sites(static_cast<size_t>(counts[i]), heap::AllocationSite{0x100, "malloc", 8});
    r.per_function.emplace_back("f" + std::to_string(i), sites);
  }
  return r;
}

TEST(WexleyHeap, TopCallersAndEmptyValues) {
  heap::HeapReport r = fake_report({3, 9, 1, 9, 0, 4, 2});
  auto callers = [&](long long n) {
    std::string out;
    // The summary needs a name of its own: looping straight over a member of the returned
    // temporary would read it after it was destroyed, in language versions before C++23.
    json summary = wexley::serialize_heap_report(r, n);
    for (const json& c : summary["top_callers"])
      out += c["caller"].get<std::string>() + ":" + std::to_string(c["sites"].get<int>()) + " ";
    return out;
  };
  // f1 and f3 tie at nine sites and keep the order in which the report lists them.
  EXPECT_EQ(callers(5), "f1:9 f3:9 f5:4 f0:3 f6:2 ");
  EXPECT_EQ(callers(0), "");
  // A limit above the number of functions returns all seven, including f4 with no sites.
  EXPECT_EQ(callers(100), "f1:9 f3:9 f5:4 f0:3 f6:2 f2:1 f4:0 ");
  // The negative limit works as it does for symbols: seven functions less six leave the first.
  EXPECT_EQ(callers(-6), "f1:9 ");
  EXPECT_EQ(wexley::serialize_heap_report(r)["per_function"]["f4"], json::array());
  EXPECT_EQ(wexley::serialize_heap_report(fake_report({}))["top_callers"], json::array());

  // The exact text of an empty report, shared by the checks below. Its totals have no
  // heap_section_bytes key, unlike those of a real scan.
  const std::string empty_report =
      R"({"totals":{"alloc_sites":0,"static_bytes":0,"dynamic_sites":0,"by_callee":{}},"per_function":{},"top_callers":[]})";
  EXPECT_EQ(wexley::empty_heap_report().dump(), empty_report);
  EXPECT_EQ(wexley::empty_heap_report("").dump(), empty_report);
  // The closing brace is cut off and the error appended, so the message must be the last key and
  // the rest must stay unchanged.
  EXPECT_EQ(wexley::empty_heap_report("boom").dump(), empty_report.substr(0, empty_report.size() - 1) + R"(,"error":"boom"})");
  EXPECT_EQ(wexley::empty_heap_delta("x").dump(),
            R"({"alloc_sites_before":0,"alloc_sites_after":0,"static_bytes_before":0,"static_bytes_after":0,)"
            R"("dynamic_count_before":0,"dynamic_count_after":0,"added":[],"removed":[],"error":"x"})");
}

TEST(WexleyHeap, FailuresFallBackToEmptyValues) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  logging::Logger& log = logging::get_logger("wexley.test");
  log.add_handler(capture);
  log.set_propagate(false);
  int scans = 0;
  wexley::HeapModule module;
  module.scan_heap = [&](const std::string&, const heap::AllocatorSet&) {
    if (++scans == 2) throw std::runtime_error("cannot scan the second build");
    return fake_report({1});
  };
  module.diff_heap = heap::diff_heap;

  WexleyOptions delta;
  delta.with_heap = true;
  delta.comparing_elf_path = fx("mem_worked.elf");
  json d = wexley::wexley(fx("mem_worked.elf"), delta, module, log);
  // The exception does not leave the call. Its message becomes the error field of an otherwise
  // empty heap delta, and the rest of the report is still delivered.
  EXPECT_EQ(d["heap_delta"]["error"], "cannot scan the second build");
  EXPECT_EQ(d["heap_delta"]["alloc_sites_before"], 0);
  EXPECT_TRUE(capture->contains("heap analysis failed: cannot scan the second build", logging::WARNING));
  // A failed heap analysis is told through the log and the error field, and it adds nothing to the
  // report's own warnings.
  EXPECT_TRUE(d["warnings"].empty());

  // The real scan refuses machines it does not decode.
  WexleyOptions report;
  report.with_heap = true;
  json x = wexley::wexley(fx("mem_wide.elf"), report, wexley::default_heap_module(), log);
  EXPECT_EQ(x["heap"]["error"], "heap scan does not support machine EM_X86_64 of " + fx("mem_wide.elf"));
  EXPECT_EQ(x["heap"]["top_callers"], json::array());
  // The logger is obtained by name and held by reference, so the handler is taken off again to
  // keep it from collecting records after this test.
  log.remove_handler(capture);
}

}  // namespace
