// Memory regions from linker map files: GNU ld, IAR, Keil armlink and TI.
//
// A map file is read once as bytes, whose lines (map_text.h) are offered to four parsers in a
// fixed order (gcc-ld, iar, armlink, ti-tiarmlnk); the first that recognises its format
// and reads at least one region wins. A parser never fails on what a file holds: rows it
// cannot read are skipped, and a file it does not recognise gives no regions. Files that
// give no regions (missing, unreadable, of no known format, or a GNU ld map of a link
// without MEMORY, whose table holds only *default*) come back as one warning record, never
// as a failure, so a report stands without its region budgets.
//
// Regions keep the order in which the map names them; origin and length are what the map
// states (64-bit signed; a number beyond that range makes its row unreadable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "elfkit/map_text.h"

namespace wexley {

struct Region {
  int64_t origin = 0;
  int64_t length = 0;
  std::string attrs;
  bool operator==(const Region&) const = default;
};

// Region name → region, in first-insertion order.
class RegionMap {
 public:
  // A name met again takes the new values at its first position.
  void put(const std::string& name, Region region);
  bool contains(const std::string& name) const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, Region>>& items() const { return items_; }
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<std::pair<std::string, Region>> items_;
};

struct MapWarning {
  std::string code;  // MAP_FILE_NOT_FOUND, MAP_FILE_UNREADABLE, MAP_FORMAT_UNRECOGNIZED, MAP_NO_MEMORY_REGIONS, ...
  std::string path;
  std::string detail;
  nlohmann::ordered_json to_json() const;
};

// Either regions (never empty) or a warning.
struct MapConfig {
  std::optional<RegionMap> regions;
  std::optional<MapWarning> warning;
};

std::optional<RegionMap> parse_map_gcc(const maptext::Lines& lines);
std::optional<RegionMap> parse_map_iar(const maptext::Lines& lines);
std::optional<RegionMap> parse_map_keil(const maptext::Lines& lines);
std::optional<RegionMap> parse_map_ti(const maptext::Lines& lines);

// The parser chain over a map's bytes (`path` only names the file in the warning).
MapConfig parse_map_bytes(std::string_view bytes, const std::string& path);

// Reads the map at `map_path` and runs the parser chain. Throws CorvalentException
// (BAD_INPUT_ERROR) only for a path holding a NUL character.
MapConfig parse_map_memory_config(const std::string& map_path);

}  // namespace wexley
