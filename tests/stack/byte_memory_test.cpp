// Pool bytes: the listing's data lines, the ELF's section image, and the pool of a run.
#include "stack/byte_memory.h"

#include <gtest/gtest.h>

#include "core/elf_file.h"
#include "core/elf_file_info.h"

namespace hollenby {
namespace {

using corvalent::Architecture;

// Checks where a pool byte comes from. `parse_data_bytes` builds a map from address to byte out of
// a listing's `.byte` lines, `ElfByteReader` answers from an ELF's sections and passes other
// addresses to a fallback, and `build_pool` picks between the two. Both sources answer through
// `get`, with nullopt for an address they don't know. The reader and pool tests watch the log too,
// because an unreadable ELF is reported by a single message and not by a failure.
const std::string kFx = FIXTURE_DIR;

// `handler` is made by its member initialiser before the constructor body runs, so `add_handler`
// gets a live pointer. The logger is held by reference and outlives the capture, hence the removal
// in the destructor.
struct LogCapture {
  LogCapture() : log(logging::get_logger("hollenby.test")) {
    log.set_level(logging::DEBUG);
    log.add_handler(handler);
  }
  ~LogCapture() { log.remove_handler(handler); }
  logging::Logger& log;
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
};

TEST(ListingBytes, ReadsWholeDataLinesOnly) {
  // One bad item drops its whole line: 256, 0x123 and zz each follow a good 0x01, yet nothing is
  // stored at 0x30, 0x34 or 0x38.
  const std::string listing =
      "00000000 <f>:\n"
      "      10:  .byte 0x01, 0x02, 0xff  # pool\n"
      "      20:  .BYTE 0X1f, , 31,\n"
      "      30:  .byte 0x01, 256\n"
      "      34:  .byte 0x01, 0x123\n"
      "      38:  .byte 0x01, zz\n"
      "      3c:  .byte # nothing\n"
      "      40:  .byte 0x05, 0x06\n"
      "      40:  .byte 007\n"
      ".byte 0x09\n"
      "      50:  movs r0, r0\n";
  ListingBytes bytes = parse_data_bytes(listing);
  // Empty items take up no address, so 0X1f and 31 land at 0x20 and 0x21. The second line at 0x40
  // replaces 5 with 7 and leaves the 6 at 0x41.
  const std::map<uint64_t, uint8_t> expected = {{0x10, 1}, {0x11, 2}, {0x12, 255}, {0x20, 31},
                                                {0x21, 31}, {0x40, 7}, {0x41, 6}};
  EXPECT_EQ(bytes.bytes, expected);
  EXPECT_EQ(bytes.get(0x12), 255);
  EXPECT_EQ(bytes.get(0x13), std::nullopt);
}

TEST(ElfByteReader, AllocatedSectionsFirstThenTheFallback) {
  auto fallback = std::make_shared<ListingBytes>();
  fallback->bytes = {{0x10, 0xaa}, {0x8000, 0xbb}};
  LogCapture capture;
  const std::string path = kFx + "/stack_cm0.elf";
  ElfByteReader reader(path, fallback, capture.log);
  ASSERT_TRUE(reader.has_sections());
  auto elf = corvalent::ElfFile::open(path);
  const auto* text = elf->section_by_name(".text");
  ASSERT_NE(text, nullptr);
  auto data = elf->section_data(*text);
  EXPECT_EQ(reader.get(text->addr), data[0]);  // the image wins over the fallback
  EXPECT_EQ(reader.get(text->addr + data.size() - 1), data.back());
  EXPECT_EQ(reader.get(0x10), 0xaa);  // below every section
  // .bss is never collected; its addresses go to the fallback.
  if (const auto* bss = elf->section_by_name(".bss")) {
    EXPECT_EQ(reader.get(bss->addr), std::nullopt);
  }
  EXPECT_TRUE(capture.handler->messages().empty());
}

TEST(ElfByteReader, ImageAtAddressZero) {
  LogCapture capture;
  const std::string path = kFx + "/stack_cm0_at0.elf";
  // A null fallback is allowed, and address 0 has to count as a real address, not as a missing
  // one.
  ElfByteReader reader(path, nullptr, capture.log);
  ASSERT_TRUE(reader.has_sections());
  auto elf = corvalent::ElfFile::open(path);
  const auto* text = elf->section_by_name(".text");
  ASSERT_EQ(text->addr, 0u);
  EXPECT_EQ(reader.get(0), elf->section_data(*text)[0]);
}

TEST(ElfByteReader, RelocatableObjectAtTheListingsAddresses) {
  LogCapture capture;
  const std::string path = kFx + "/stack_cm0.o";
  ElfByteReader reader(path, nullptr, capture.log);
  ASSERT_TRUE(reader.has_sections());
  auto elf = corvalent::ElfFile::open(path);
  // The reader has to place each section of an object file at its synthetic base, which is looked
  // up here by section index.
  auto bases = corvalent::synthetic_section_bases(elf->sections());
  for (const auto& s : elf->sections()) {
    // An empty section would make `s.size - 1` wrap and leave `data.back()` without a byte to
    // read.
    if (s.type != 1 || s.size == 0) continue;
    auto data = elf->section_data(s);
    if (s.has_flag(0x4)) {
      EXPECT_EQ(reader.get(bases.at(s.index) + s.size - 1), data.back()) << s.name;
    } else {
      EXPECT_EQ(reader.get(bases.at(s.index)), std::nullopt) << s.name;  // data is not code
    }
  }
}

TEST(ElfByteReader, UnreadableFilesLeaveOnlyTheFallback) {
  auto fallback = std::make_shared<ListingBytes>();
  fallback->bytes = {{4, 9}};
  const std::string not_elf = std::string(FIXTURE_SRC_DIR) + "/stack/frames.c";
  for (const std::string& path : {kFx + "/no_such_file.elf", not_elf, std::string()}) {
    LogCapture capture;
    ElfByteReader reader(path, fallback, capture.log);
    EXPECT_FALSE(reader.has_sections()) << path;
    EXPECT_EQ(reader.get(4), 9);
    EXPECT_EQ(reader.get(5), std::nullopt);
    auto messages = capture.handler->messages();
    ASSERT_EQ(messages.size(), 1u) << path;
    // `rfind` from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after the colon open.
    EXPECT_EQ(messages[0].rfind("could not read section image from " + path + ": ", 0), 0u) << messages[0];
  }
}

TEST(BuildPool, OnlyForTheRegisterForm) {
  LogCapture capture;
  const std::string immediate_only = "00001000 <f>:\n  1000:  push {r7, lr}\n  1002:  sub.w sp, sp, #0x400\n";
  auto func = parse_functions_with_addrs(immediate_only);
  // No register form: nothing is read, not even a missing ELF.
  EXPECT_EQ(build_pool(func, immediate_only, kFx + "/no_such_file.elf", capture.log), nullptr);
  EXPECT_TRUE(capture.handler->messages().empty());

  // The load at 0x1010 sees pc as 0x1014, and adding 4 gives 0x1018. The bytes 00 fe ff ff there
  // read as the little-endian word 0xfffffe00, which is -512, so `add sp, r3` makes a frame of 512
  // bytes.
  const std::string reg_form = immediate_only +
                               "\n00001010 <g>:\n  1010:  ldr r3, [pc, #4]\n  1012:  add sp, r3\n"
                               "  1014:  bx lr\n  1016:  .byte 0x00, 0x00\n  1018:  .byte 0x00, 0xfe, 0xff, 0xff\n";
  func = parse_functions_with_addrs(reg_form);
  for (const std::string& elf : {std::string(), kFx + "/no_such_file.elf"}) {
    auto pool = build_pool(func, reg_form, elf, capture.log);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(dynamic_cast<ListingBytes*>(pool.get()), nullptr);
    EXPECT_EQ(read_word_le(*pool, 0x1018), -512);
    const auto& g = func.at("g");
    std::vector<std::string> insns;
    std::vector<uint64_t> addrs;
    for (const auto& line : g) insns.push_back(line.text), addrs.push_back(line.addr);
    EXPECT_EQ(compute_frame_size(insns, Architecture::ARM_CORTEXM, &addrs, pool.get()), 512);
  }
  // The empty path falls back to the listing without a message.
  EXPECT_EQ(capture.handler->messages().size(), 1u);  // the missing ELF, once

  // A readable image is the pool, with the listing's bytes behind it.
  auto pool = build_pool(func, reg_form, kFx + "/stack_cm0_at0.elf", capture.log);
  ASSERT_NE(dynamic_cast<ElfByteReader*>(pool.get()), nullptr);
  auto elf = corvalent::ElfFile::open(kFx + "/stack_cm0_at0.elf");
  EXPECT_EQ(pool->get(0), elf->section_data(*elf->section_by_name(".text"))[0]);
}

}  // namespace
}  // namespace hollenby
