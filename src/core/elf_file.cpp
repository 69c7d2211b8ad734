/*
 * Loads a whole ELF into memory, lets LLVM check and decode it, and copies the header fields,
 * sections and segments into plain records. Opening from a path or from bytes fills the buffer and
 * the path first and then parses, so callers get a parsed object or an exception. Symbols,
 * relocations and section bytes are not stored but decoded from the buffer on request. Spans and
 * symbol views point into that buffer and must not outlive the ElfFile. The static functions at
 * the end turn raw ELF numbers into names and need no file.
 */
#include "core/elf_file.h"
#include "core/opened_elf.h"
#include "support/huge_pages.h"
#include "support/log.h"

#include <llvm/Object/ELF.h>
#include <llvm/Object/ELFTypes.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <variant>

namespace corvalent {

using llvm::object::ELF32BE;
using llvm::object::ELF32LE;
using llvm::object::ELF64BE;
using llvm::object::ELF64LE;
using llvm::object::ELFFile;

struct ElfFile::Impl {
  // Owns the bytes that the ELFFile below refers to without copying, so it has to live as long as
  // that object and must not be replaced after parsing.
  std::unique_ptr<llvm::MemoryBuffer> buffer;
  // One alternative for each mix of class and byte order, since LLVM fixes both in the type. It
  // stays monostate until parse has read the two identification bytes.
  std::variant<std::monostate, ELFFile<ELF32LE>, ELFFile<ELF64LE>, ELFFile<ELF32BE>, ELFFile<ELF64BE>> elf;

  // Runs `f` on whichever ELFFile is loaded. `f` must be generic and return the same type for all
  // four, as std::visit demands.
  template <class F>
  auto visit(F&& f) const {
    return std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
            throw ElfError("no ELF loaded");
            // Never runs. It gives this branch the return type of the other one, without which the
            // lambda would return void here and the visit would not compile.
            return f(std::get<ELFFile<ELF32LE>>(elf));
          } else {
            return f(e);
          }
        },
        elf);
  }
};

namespace {

// Recovers the LLVM type parameter from an ELFFile, for generic lambdas that see only the object
// but have to name a type such as ELFT::Word.
template <class F> struct elf_type_of;
template <class E> struct elf_type_of<ELFFile<E>> { using type = E; };

// Turns LLVM's checked result into a value or an ElfError that names the file and the table
// concerned.
template <class T>
T unwrap(llvm::Expected<T> value, const std::string& path, const char* what) {
  if (!value) {
    // takeError hands the error over and toString consumes it. An llvm::Error destroyed unhandled
    // aborts the program in builds with LLVM's checks on.
    std::string msg = llvm::toString(value.takeError());
    throw ElfError("invalid elf file " + path + ": " + what + ": " + msg);
  }
  return std::move(*value);
}

}  // namespace

// Defined here, where Impl is a complete type, because destroying the owned Impl needs its
// definition.
ElfFile::~ElfFile() = default;

// Puts path_ into the message, so path_ has to be set before parse runs.
void ElfFile::fail(const std::string& what) const { throw ElfError("invalid elf file " + path_ + ": " + what); }

// A cheap test that answers false, without throwing, for a missing file, one that is not regular
// and one shorter than four bytes. It looks at the magic only, so `open` may still refuse a file
// that passes.
bool ElfFile::has_elf_magic(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // a pipe would block
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in.read(magic, 4)) return false;
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF" would
  // read the E as part of the number.
  return std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

namespace {

// Identifies one state of a file by device, inode, size and modification time to the nanosecond. A
// file swapped in by a rename differs by its inode even when size and time agree.
ElfFile::FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Atomic, so opens on several threads are all counted.
std::atomic<uint64_t> g_files_opened{0};

}  // namespace

uint64_t elf_files_opened() { return g_files_opened; }

std::unique_ptr<ElfFile> ElfFile::open(const std::string& path) {
  // Counted before anything can fail, so a refused file counts as well.
  ++g_files_opened;
  // Opened without blocking and checked before reading: a pipe would block for ever and a
  // device never end, so only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ElfError("cannot read elf file " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, the throws below included. It is created after the
  // test of fd, so it never holds a negative one.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the descriptor and not the path, so the answer is about the very file being read even if
  // the name has since been given to another.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved at once, since building the strings below may change errno.
    const int err = errno;
    const std::string cause = S_ISREG(st.st_mode) ? std::strerror(err)
                              : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                                    : "not a regular file";
    throw ElfError("cannot read elf file " + path + ": " + cause);
  }
  // Read whole, not mapped (see the header). A file that shrinks or changes while it is
  // read is refused rather than half read.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The memory comes uninitialised, so the loop below has to fill every byte before anything looks
  // at it. A failed allocation returns null here instead of throwing.
  std::unique_ptr<llvm::WritableMemoryBuffer> buffer = llvm::WritableMemoryBuffer::getNewUninitMemBuffer(size, path);
  if (!buffer) throw ElfError("cannot read elf file " + path + ": " + std::strerror(ENOMEM));
  char* data = buffer->getBufferStart();
  // Filled at once: huge pages spare a fault per 4 KiB.
  support::advise_huge_pages(data, size);
  // pread may deliver less than asked, so `done` moves on by what arrived. One request is capped
  // at 1 GiB because Linux transfers a little under 2 GiB per call; a file of 2.5 GiB takes at
  // least three rounds. An empty file skips the loop and is refused by parse.
  for (uint64_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, data + done, static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 30)),
                              static_cast<off_t>(done));
    // A signal interrupted the call before any byte came; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ElfError("cannot read elf file " + path + ": " + std::strerror(errno));
    if (n == 0) throw ElfError("elf file " + path + " changed while it was read: it is shorter than it was");
    done += static_cast<uint64_t>(n);
  }
  struct stat after {};
  // Catches a write that kept the size: the loop above would not notice it, but the modification
  // time has moved.
  if (::fstat(fd, &after) != 0 || !(stamp_of(after) == stamp_of(st)))
    throw ElfError("elf file " + path + " changed while it was read");
  std::unique_ptr<ElfFile> f(new ElfFile());
  f->path_ = path;
  // Only this path sets a stamp; an object made by from_bytes has none, which is how
  // changed_since_read tells them apart.
  f->stamp_ = stamp_of(st);
  f->impl_ = std::make_unique<Impl>();
  f->impl_->buffer = std::move(buffer);
  f->parse();
  return f;
}

// Compares the file now under the path with the stamp taken at reading. Without a stamp there is
// no file to compare and the answer is false.
bool ElfFile::changed_since_read() const {
  if (!stamp_) return false;
  // A file that is gone (a temporary copy removed once read) leaves the copy the run's own:
  // nothing else stands under its name.
  struct stat st {};
  // Any failure other than a missing file, such as a folder that can no longer be entered, counts
  // as changed, because the file can then not be shown to be the same.
  if (::stat(path_.c_str(), &st) != 0) return errno != ENOENT;
  return !(stamp_of(st) == *stamp_);
}

std::unique_ptr<ElfFile> ElfFile::from_bytes(std::string_view bytes, const std::string& name) {
  ++g_files_opened;
  std::unique_ptr<ElfFile> f(new ElfFile());
  f->path_ = name;
  f->impl_ = std::make_unique<Impl>();
  // The bytes are copied, so the caller's memory may go away once this returns. `name` serves as
  // the path in error messages.
  f->impl_->buffer = llvm::MemoryBuffer::getMemBufferCopy(llvm::StringRef(bytes.data(), bytes.size()), name);
  f->parse();
  return f;
}

std::span<const uint8_t> ElfFile::bytes() const {
  const auto& b = *impl_->buffer;
  return {reinterpret_cast<const uint8_t*>(b.getBufferStart()), b.getBufferSize()};
}

// Fills the object in steps that rely on each other: identification bytes, header size, LLVM
// object, table bounds, then the sections and segments. Each check protects the reads that come
// after it.
void ElfFile::parse() {
  llvm::StringRef data = impl_->buffer->getBuffer();
  // 16 is the length of the identification array, which makes the reads of bytes 4 and 5 below
  // valid.
  if (data.size() < 16 || std::memcmp(data.data(), "\x7f" "ELF", 4) != 0) fail("not an ELF file");
  uint8_t cls = static_cast<uint8_t>(data[4]);
  uint8_t enc = static_cast<uint8_t>(data[5]);
  if (cls != 1 && cls != 2) fail("unknown ELF class " + std::to_string(cls));
  if (enc != 1 && enc != 2) fail("unknown ELF data encoding " + std::to_string(enc));
  is_64bit_ = cls == 2;
  little_endian_ = enc == 1;
  // An ELF64 header takes 64 bytes, an ELF32 header 52.
  if (data.size() < (is_64bit_ ? 64u : 52u)) fail("truncated: the file ends inside the ELF header");
  // The argument only carries a type: its value is unused, and decltype picks the alternative to
  // build in the variant.
  auto create = [&](auto tag) {
    using E = decltype(tag);
    impl_->elf.template emplace<ELFFile<E>>(unwrap(ELFFile<E>::create(data), path_, "header"));
  };
  if (!is_64bit_ && little_endian_) create(ELF32LE());
  else if (is_64bit_ && little_endian_) create(ELF64LE());
  else if (!is_64bit_) create(ELF32BE());
  else create(ELF64BE());

  impl_->visit([&](const auto& elf) {
    const auto& h = elf.getHeader();
    e_type_ = h.e_type;
    e_machine_ = h.e_machine;
    e_flags_ = h.e_flags;
    e_entry_ = h.e_entry;
    os_abi_ = h.e_ident[llvm::ELF::EI_OSABI];
    // Header tables that reach past the end of the file: a copy cut short.
    auto past_end = [&](uint64_t offset, uint64_t count, uint64_t entry_size) {
      // Written as a subtraction so that it cannot wrap: the offset is known to be inside the file
      // before it is taken from the size. In a file of 1000 bytes, three entries of 40 at offset
      // 900 need 120 bytes where 100 are left, and fail. A count of 0 means no table, so its
      // offset is ignored.
      return count != 0 && (offset > data.size() || count * entry_size > data.size() - offset);
    };
    if (past_end(h.e_shoff, h.e_shnum, h.e_shentsize))
      fail("truncated: the section header table lies past the end of the file");
    if (past_end(h.e_phoff, h.e_phnum, h.e_phentsize))
      fail("truncated: the program header table lies past the end of the file");
    // A class that cannot hold the machine: no such object is made, and reading it as the
    // machine says would decode what is not its code. (AArch64 has both: ILP32 objects are
    // ELF32.)
    const uint16_t machine = h.e_machine;
    if ((machine == llvm::ELF::EM_ARM || machine == llvm::ELF::EM_TRICORE) && is_64bit_)
      fail("an ELF64 file for machine " + machine_name(machine) + ", which is ELF32 only");
    auto shdrs = unwrap(elf.sections(), path_, "section headers");
    sections_.reserve(shdrs.size());
    uint32_t index = 0;
    std::string names_unreadable;  // why the section names cannot be read, once
    for (const auto& s : shdrs) {
      ElfSection sec;
      // Equals the section's position both in sections_ and in LLVM's own table. for_each_symbol
      // and relocations use it to get back to the raw header, so no section may be left out or
      // reordered here.
      sec.index = index++;
      auto name = elf.getSectionName(s);
      if (name) {
        sec.name = name->str();
      } else {
        // The error is taken for every section, since each has to be consumed, but only the first
        // reason is kept: a broken name table gives one warning, not one per section.
        const std::string why = llvm::toString(name.takeError());
        if (names_unreadable.empty()) names_unreadable = why;
      }
      sec.type = s.sh_type;
      sec.flags = s.sh_flags;
      sec.addr = s.sh_addr;
      sec.offset = s.sh_offset;
      sec.size = s.sh_size;
      sec.link = s.sh_link;
      sec.info = s.sh_info;
      sec.addralign = s.sh_addralign;
      sec.entsize = s.sh_entsize;
      sections_.push_back(std::move(sec));
    }
    if (!names_unreadable.empty())
      LOG_WARNING(logging::get_logger("elf"), "{}: section names cannot be read ({}): those sections have no name",
                  path_, names_unreadable);
    auto phdrs = unwrap(elf.program_headers(), path_, "program headers");
    segments_.reserve(phdrs.size());
    for (const auto& p : phdrs) {
      segments_.push_back(ElfSegment{p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_paddr,
                                     p.p_filesz, p.p_memsz, p.p_align});
    }
    return 0;
  });
}

bool ElfSection::is_nobits() const { return type == elf::SHT_NOBITS; }
bool ElfSection::is_exec() const { return has_flag(elf::SHF_EXECINSTR); }

// A number without a name comes back as decimal text, so the result is never empty.
std::string ElfFile::type_name() const {
  switch (e_type_) {
    case 0: return "ET_NONE";
    case 1: return "ET_REL";
    case 2: return "ET_EXEC";
    case 3: return "ET_DYN";
    case 4: return "ET_CORE";
  }
  return std::to_string(e_type_);
}

// Section names need not be unique; the first in table order wins. The pointer leads into
// sections_ and is good while this object lives. No match gives null.
const ElfSection* ElfFile::section_by_name(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Again the first in table order. A file with several sections of one type needs a loop over the
// sections, as in needed_libraries.
const ElfSection* ElfFile::section_by_type(uint32_t type) const {
  for (const auto& s : sections_)
    if (s.type == type) return &s;
  return nullptr;
}

std::span<const uint8_t> ElfFile::section_data(const ElfSection& section) const {
  // A NOBITS section such as .bss has a size but no bytes in the file. Its offset and size must
  // not be checked against the file, where it could seem to reach past the end.
  if (section.type == elf::SHT_NOBITS || section.type == elf::SHT_NULL) return {};
  auto all = bytes();
  // The offset is tested first, so the subtraction cannot wrap, and no sum of two values from the
  // file is formed that might overflow.
  if (section.offset > all.size() || section.size > all.size() - section.offset)
    fail("section " + section.name + " lies past the end of the file");
  return all.subspan(section.offset, section.size);
}

// Copies the string that starts at `offset` in a string table. In the bytes NUL "main" NUL, offset
// 1 gives "main", offset 3 gives "in" and offset 0 an empty string.
std::string ElfFile::string_at(const ElfSection& strtab, uint64_t offset) const {
  auto data = section_data(strtab);
  // An empty table has no valid offset, so even offset 0 throws.
  if (offset >= data.size()) fail("string offset " + std::to_string(offset) + " past " + strtab.name);
  const char* begin = reinterpret_cast<const char*>(data.data()) + offset;
  size_t max = data.size() - offset;
  // Bounded by the section, so a last string without its closing NUL ends at the section's end and
  // not in the bytes behind it.
  size_t len = strnlen(begin, max);
  return std::string(begin, len);
}

// Copies the name into a string of its own, so an entry may outlive the file, which a view may
// not.
ElfSymbolEntry ElfSymbolView::entry() const {
  return ElfSymbolEntry{index, std::string(name), value, size, type, bind, visibility, shndx, section_index};
}

std::vector<ElfSymbolEntry> ElfFile::symbols(const ElfSection& table) const {
  std::vector<ElfSymbolEntry> out;
  // Both numbers come from the file: the first test avoids a division by zero, the second keeps a
  // false size from reserving a huge amount of memory. The reserve only saves regrowth; the vector
  // still grows as needed.
  if (table.entsize && table.size <= bytes().size()) out.reserve(table.size / table.entsize);
  for_each_symbol(table, [&](const ElfSymbolView& s) { out.push_back(s.entry()); });
  return out;
}

// Decodes one symbol after the other and hands each to `visit`, without building a list. A table
// that is not a symbol table yields nothing. `table` has to be a section of this object, as its
// index selects the raw header. One view is reused for all symbols, so a visitor that keeps
// something must call entry().
void ElfFile::for_each_symbol(const ElfSection& table,
                              const std::function<void(const ElfSymbolView&)>& visit) const {
  if (table.type != elf::SHT_SYMTAB && table.type != elf::SHT_DYNSYM) return;
  impl_->visit([&](const auto& elf) {
    using ELFT = typename elf_type_of<std::decay_t<decltype(elf)>>::type;
    auto shdrs = unwrap(elf.sections(), path_, "section headers");
    const auto& shdr = shdrs[table.index];
    auto syms = unwrap(elf.symbols(&shdr), path_, ("symbols of " + table.name).c_str());
    auto strtab = unwrap(elf.getStringTableForSymtab(shdr), path_, ("string table of " + table.name).c_str());
    // The extended section index table that belongs to this symbol table, if any.
    std::optional<llvm::ArrayRef<typename ELFT::Word>> shndx_table;
    for (const auto& s : shdrs) {
      // A file may hold several such tables; sh_link names the symbol table that each one extends.
      if (s.sh_type == llvm::ELF::SHT_SYMTAB_SHNDX && s.sh_link == table.index) {
        shndx_table = unwrap(elf.getSHNDXTable(s, shdrs), path_, "extended section indices");
        break;
      }
    }
    // Counts from the first entry of the table, the null symbol included, so that `index` matches
    // the symbol numbers that relocations use.
    uint32_t i = 0;
    ElfSymbolView e;
    for (const auto& s : syms) {
      e.index = i;
      // Tested before the pointer is formed; the strnlen below then stops at the end of the string
      // table.
      if (s.st_name >= strtab.size()) fail("symbol name offset past the string table of " + table.name);
      e.name = std::string_view(strtab.data() + s.st_name, strnlen(strtab.data() + s.st_name, strtab.size() - s.st_name));
      e.value = s.st_value;
      e.size = s.st_size;
      e.type = s.getType();
      e.bind = s.getBinding();
      e.visibility = s.getVisibility();
      e.shndx = s.st_shndx;
      e.section_index = s.st_shndx;
      // The field has 16 bits and this value says that the index did not fit. The real one stands
      // at the same position in the extended table: symbol 7 takes entry 7. `shndx` keeps the raw
      // value, `section_index` gets the real one.
      if (s.st_shndx == llvm::ELF::SHN_XINDEX) {
        if (!shndx_table || i >= shndx_table->size())
          fail("symbol " + std::string(e.name) + " has SHN_XINDEX but no extended section index");
        e.section_index = (*shndx_table)[i];
      }
      visit(e);
      ++i;
    }
    return 0;
  });
}

std::vector<ElfDynamicEntry> ElfFile::dynamic_entries(const ElfSection& dynamic) const {
  std::vector<ElfDynamicEntry> out;
  auto data = section_data(dynamic);
  // Taken from the ELF class and not from the section header: a tag and a value of 8 bytes each,
  // or of 4 in ELF32.
  size_t entsize = is_64bit_ ? 16 : 8;
  // An incomplete entry at the end of the section is left out, since the condition asks for a
  // whole one.
  for (size_t off = 0; off + entsize <= data.size(); off += entsize) {
    auto read = [&](size_t at, size_t n) {
      uint64_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        uint64_t b = data[at + k];
        // Builds the number byte by byte, whatever the byte order of the host. For n = 4 the bytes
        // 01 00 00 00 give 1 in a little-endian file; in a big-endian one 00 00 00 01 does, as the
        // last byte is shifted by 0.
        v |= little_endian_ ? b << (8 * k) : b << (8 * (n - 1 - k));
      }
      return v;
    };
    size_t w = entsize / 2;
    ElfDynamicEntry e;
    uint64_t tag = read(off, w);
    // Tags are signed. A 32-bit tag passes through int32_t so that its sign survives: 0xffffffff
    // becomes -1 and not 4294967295.
    e.tag = w == 8 ? static_cast<int64_t>(tag) : static_cast<int64_t>(static_cast<int32_t>(tag));
    e.value = read(off + w, w);
    // DT_NULL closes the list and is not returned; the entries behind it are padding.
    if (e.tag == elf::DT_NULL) break;
    out.push_back(e);
  }
  return out;
}

std::string ElfFile::dynamic_string(const ElfSection& dynamic, uint64_t offset) const {
  // sh_link gives the index of the string table; it is checked because it comes from the file and
  // is used as an index into sections_.
  if (dynamic.link >= sections_.size()) fail("dynamic section has no string table");
  return string_at(sections_[dynamic.link], offset);
}

// Lists the library names of every dynamic section in file order, repeats included. Without a
// callback the first unreadable name ends the call with an exception; with one, the callback gets
// the message, that name is left out and the walk goes on.
std::vector<std::string> ElfFile::needed_libraries(
    const std::function<void(const std::string&)>& on_unreadable) const {
  std::vector<std::string> out;
  for (const auto& s : sections_) {
    if (s.type != elf::SHT_DYNAMIC) continue;
    for (const auto& e : dynamic_entries(s)) {
      if (e.tag != elf::DT_NEEDED) continue;
      if (!on_unreadable) {
        out.push_back(dynamic_string(s, e.value));
        continue;
      }
      try {
        out.push_back(dynamic_string(s, e.value));
      } catch (const std::exception& err) {
        on_unreadable(err.what());
      }
    }
  }
  return out;
}

// Gives an empty list for a section that holds no relocations. As with symbols, the section has to
// belong to this object, because its index selects the raw header.
std::vector<ElfRelocationEntry> ElfFile::relocations(const ElfSection& section) const {
  if (section.type != elf::SHT_REL && section.type != elf::SHT_RELA) return {};
  return impl_->visit([&](const auto& elf) {
    auto shdrs = unwrap(elf.sections(), path_, "section headers");
    const auto& shdr = shdrs[section.index];
    // Little-endian MIPS64 packs symbol and type into r_info in a layout of its own, so LLVM has
    // to be told before it splits the field.
    bool mips64el = elf.isMips64EL();
    std::vector<ElfRelocationEntry> out;
    if (section.type == elf::SHT_RELA) {
      for (const auto& r : unwrap(elf.relas(shdr), path_, ("relocations of " + section.name).c_str()))
        out.push_back({r.r_offset, r.getType(mips64el), r.getSymbol(mips64el), static_cast<int64_t>(r.r_addend), true});
    } else {
      // REL entries carry no addend; it sits in the bytes to be relocated. The 0 is therefore a
      // filler, and the final `false` tells the caller so.
      for (const auto& r : unwrap(elf.rels(shdr), path_, ("relocations of " + section.name).c_str()))
        out.push_back({r.r_offset, r.getType(mips64el), r.getSymbol(mips64el), 0, false});
    }
    return out;
  });
}

// ---------------------------------------------------------------------------------------
// Names

std::string ElfFile::machine_name(uint16_t machine) {
  struct Entry { uint16_t value; const char* name; };
  static const Entry kMachines[] = {
      {1, "EM_M32"},       {2, "EM_SPARC"},     {3, "EM_386"},        {4, "EM_68K"},
      {5, "EM_88K"},       {6, "EM_IAMCU"},     {7, "EM_860"},        {8, "EM_MIPS"},
      {9, "EM_S370"},      {10, "EM_MIPS_RS3_LE"}, {15, "EM_PARISC"}, {17, "EM_VPP500"},
      {18, "EM_SPARC32PLUS"}, {19, "EM_960"},   {20, "EM_PPC"},       {21, "EM_PPC64"},
      {22, "EM_S390"},     {23, "EM_SPU"},      {36, "EM_V800"},      {37, "EM_FR20"},
      {38, "EM_RH32"},     {39, "EM_RCE"},      {40, "EM_ARM"},       {41, "EM_ALPHA"},
      {42, "EM_SH"},       {43, "EM_SPARCV9"},  {44, "EM_TRICORE"},   {45, "EM_ARC"},
      {46, "EM_H8_300"},   {47, "EM_H8_300H"},  {48, "EM_H8S"},       {49, "EM_H8_500"},
      {50, "EM_IA_64"},    {51, "EM_MIPS_X"},   {52, "EM_COLDFIRE"},  {53, "EM_68HC12"},
      {54, "EM_MMA"},      {55, "EM_PCP"},      {56, "EM_NCPU"},      {57, "EM_NDR1"},
      {58, "EM_STARCORE"}, {59, "EM_ME16"},     {60, "EM_ST100"},     {61, "EM_TINYJ"},
      {62, "EM_X86_64"},   {63, "EM_PDSP"},     {64, "EM_PDP10"},     {65, "EM_PDP11"},
      {66, "EM_FX66"},     {67, "EM_ST9PLUS"},  {68, "EM_ST7"},       {69, "EM_68HC16"},
      {70, "EM_68HC11"},   {71, "EM_68HC08"},   {72, "EM_68HC05"},    {73, "EM_SVX"},
      {74, "EM_ST19"},     {75, "EM_VAX"},      {76, "EM_CRIS"},      {77, "EM_JAVELIN"},
      {78, "EM_FIREPATH"}, {79, "EM_ZSP"},      {80, "EM_MMIX"},      {81, "EM_HUANY"},
      {82, "EM_PRISM"},    {83, "EM_AVR"},      {84, "EM_FR30"},      {85, "EM_D10V"},
      {86, "EM_D30V"},     {87, "EM_V850"},     {88, "EM_M32R"},      {89, "EM_MN10300"},
      {90, "EM_MN10200"},  {91, "EM_PJ"},       {92, "EM_OPENRISC"},  {93, "EM_ARC_COMPACT"},
      {94, "EM_XTENSA"},   {95, "EM_VIDEOCORE"}, {96, "EM_TMM_GPP"},  {97, "EM_NS32K"},
      {98, "EM_TPC"},      {99, "EM_SNP1K"},    {100, "EM_ST200"},    {105, "EM_MSP430"},
      {106, "EM_BLACKFIN"}, {113, "EM_ALTERA_NIOS2"}, {140, "EM_TI_C6000"}, {164, "EM_QDSP6"},
      {183, "EM_AARCH64"}, {188, "EM_MICROBLAZE"}, {190, "EM_CUDA"},  {220, "EM_Z80"},
      {224, "EM_AMDGPU"},  {243, "EM_RISCV"},   {247, "EM_BPF"},      {252, "EM_CSKY"},
      {258, "EM_LOONGARCH"},
  };
  // Machine 0 gives an empty name, while a number missing from the table gives its digits: 300
  // becomes "300". supported_architecture compares these strings exactly, so a changed spelling
  // here would lose an architecture there.
  if (machine == 0) return "";
  for (const auto& e : kMachines)
    if (e.value == machine) return e.name;
  return std::to_string(machine);
}

// Unknown types come back as decimal digits. The machine is not asked, so the processor-specific
// values 0x70000001 and 0x70000003 carry their Arm names for any file.
std::string ElfFile::section_type_name(uint32_t type) {
  switch (type) {
    case 0: return "SHT_NULL";
    case 1: return "SHT_PROGBITS";
    case 2: return "SHT_SYMTAB";
    case 3: return "SHT_STRTAB";
    case 4: return "SHT_RELA";
    case 5: return "SHT_HASH";
    case 6: return "SHT_DYNAMIC";
    case 7: return "SHT_NOTE";
    case 8: return "SHT_NOBITS";
    case 9: return "SHT_REL";
    case 10: return "SHT_SHLIB";
    case 11: return "SHT_DYNSYM";
    case 14: return "SHT_INIT_ARRAY";
    case 15: return "SHT_FINI_ARRAY";
    case 16: return "SHT_PREINIT_ARRAY";
    case 17: return "SHT_GROUP";
    case 18: return "SHT_SYMTAB_SHNDX";
    case 0x6ffffff6: return "SHT_GNU_HASH";
    case 0x6ffffffd: return "SHT_GNU_verdef";
    case 0x6ffffffe: return "SHT_GNU_verneed";
    case 0x6fffffff: return "SHT_GNU_versym";
    case 0x70000001: return "SHT_ARM_EXIDX";
    case 0x70000003: return "SHT_ARM_ATTRIBUTES";
  }
  return std::to_string(type);
}

// Values from 10 up are named after the bounds of their reserved ranges, so a GNU indirect
// function, which has type 10, shows as STT_LOOS.
std::string ElfFile::symbol_type_name(uint8_t type) {
  switch (type) {
    case 0: return "STT_NOTYPE";
    case 1: return "STT_OBJECT";
    case 2: return "STT_FUNC";
    case 3: return "STT_SECTION";
    case 4: return "STT_FILE";
    case 5: return "STT_COMMON";
    case 6: return "STT_TLS";
    case 10: return "STT_LOOS";
    case 12: return "STT_HIOS";
    case 13: return "STT_LOPROC";
    case 15: return "STT_HIPROC";
  }
  return std::to_string(type);
}

std::string ElfFile::symbol_bind_name(uint8_t bind) {
  switch (bind) {
    case 0: return "STB_LOCAL";
    case 1: return "STB_GLOBAL";
    case 2: return "STB_WEAK";
    case 10: return "STB_LOOS";
    case 12: return "STB_HIOS";
    case 13: return "STB_LOPROC";
    case 15: return "STB_HIPROC";
  }
  return std::to_string(bind);
}

std::string ElfFile::symbol_visibility_name(uint8_t visibility) {
  // Visibility occupies the low two bits of its byte, and the others are masked off: 6 is read as
  // 2, STV_HIDDEN. The four cases cover every masked value.
  switch (visibility & 3) {
    case 0: return "STV_DEFAULT";
    case 1: return "STV_INTERNAL";
    case 2: return "STV_HIDDEN";
    case 3: return "STV_PROTECTED";
  }
  return "";
}

// Names the reserved indices that stand for no real section; an ordinary index comes back as its
// digits, 5 as "5".
std::string ElfFile::section_index_name(uint32_t shndx) {
  switch (shndx) {
    case 0: return "SHN_UNDEF";
    case 0xfff1: return "SHN_ABS";
    case 0xfff2: return "SHN_COMMON";
    case 0xffff: return "SHN_XINDEX";
  }
  return std::to_string(shndx);
}

}  // namespace corvalent
