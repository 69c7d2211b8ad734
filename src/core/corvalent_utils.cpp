/*
 * Offers stateless helpers: a file test, the gzip step for a written CSV, a name prefix and a
 * filler test. Compression is the one with an order to keep: read the source to its end, close the
 * output, and only then remove the source. Failures inside that sequence pass through one handler,
 * which deletes the output and rethrows them in a common form.
 */
#include "core/corvalent_utils.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "storage/stream.h"

#include "support/errors.h"
#include "support/posixpath.h"

namespace corvalent {

namespace fs = std::filesystem;

bool CorvalentUtils::validate_file_path(const std::string& file_path) {
  // A NUL inside the string would cut the path short at the system call, and another file would be
  // tested.
  if (file_path.empty() || file_path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code form makes a missing or unreachable file a plain false instead of an exception.
  return fs::is_regular_file(file_path, ec);
}

void CorvalentUtils::compress_csv_file(const std::string& input_file_path, bool remove_original,
                                       logging::Logger& logger) {
  std::error_code ec;
  if (!fs::exists(input_file_path, ec))
    LOG_ERROR(logger, "Non existing csv file {} could not be compressed.", input_file_path);
  if (!fs::is_regular_file(input_file_path, ec))
    LOG_ERROR(logger, "Not a file {} could not be compressed.", input_file_path);

  const std::string out_path = input_file_path + ".gz";
  try {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(input_file_path.c_str(), "rb"), &std::fclose);
    if (!in) throw std::runtime_error("cannot open " + input_file_path);
    // On Linux fopen can open a directory for reading and only the read fails, so it is refused
    // here, before any output is created.
    if (fs::is_directory(input_file_path, ec)) throw std::runtime_error("is a directory: " + input_file_path);
    // The stream layer's gzip output: published under its name only once complete.
    std::optional<pellam::OutputStream> gz;
    try {
      gz.emplace(pellam::compressed_name(input_file_path), pellam::StreamOptions{.gzip = true});
    } catch (const pellam::PublishError&) {
      throw std::runtime_error("cannot create " + out_path);
    }
    std::vector<char> buf(1 << 16);
    size_t n;
    try {
      while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0)
        gz->write(buf.data(), static_cast<std::streamsize>(n));
      // fread returns 0 at the end of the file and on an error alike; without this test a
      // half-read source would be published as complete.
      if (std::ferror(in.get()) != 0) throw std::runtime_error("cannot read " + input_file_path);
      gz->close();
    } catch (const pellam::PublishError&) {
      throw std::runtime_error("cannot write " + out_path);
    }
    // Comes after close, so the source still exists if finishing the output fails.
    if (remove_original && !fs::remove(input_file_path, ec))
      throw std::runtime_error("cannot remove " + input_file_path + ": " + ec.message());
  } catch (const std::exception& e) {
    fs::remove(out_path, ec);
    throw wrap_internal("compressing csv file failed: ", e);
  }
}

std::string CorvalentUtils::get_elf_prefix(const std::string& elf_file) {
  // "/tmp/fw-1.2.elf" becomes "gen__fw_1_2_elf__".
  std::string name = posixpath::basename(elf_file);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return "gen__" + name + "__";
}

bool CorvalentUtils::is_angr_func_alignment(bool flagged_alignment, const std::vector<std::string>& mnemonics) {
  if (flagged_alignment) return true;
  if (mnemonics.empty()) return false;
  const std::string& first = mnemonics.front();
  // A single instruction skips this loop and is judged by the last line alone. Two "ret" fail at i
  // = 1, since longer runs must be all "nop".
  for (size_t i = 1; i < mnemonics.size(); ++i)
    if (first != "nop" || mnemonics[i] != "nop") return false;
  return first == "hlt" || first == "nop" || first == "ret";
}

}  // namespace corvalent
