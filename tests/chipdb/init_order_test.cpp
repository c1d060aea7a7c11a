// The global Platform is built by the first load-time initialiser, before the logging set-up
// and the tracer: checked on the .init_array of the shared library and of this executable
// (which links the static libraries), read from the files, whose entries are matched to the
// initialiser functions of their symbol tables.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipdb/chip_db.h"

namespace norvalis::testing {
namespace {

// Names of the file's load-time initialisers (_GLOBAL__sub_I...) in the order they run; empty
// with `why` set when the file cannot be read that way.
[[maybe_unused]] std::vector<std::string> initialiserOrder(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    why = "cannot read " + path;
    return {};
  }
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > file.size()) {
    why = "no section headers in " + path;
    return {};
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  const char* names = file.data() + sections[eh->e_shstrndx].sh_offset;
  const Elf64_Shdr* initArray = nullptr;
  const Elf64_Shdr* symtab = nullptr;
  std::vector<const Elf64_Shdr*> relocations;
  for (int i = 0; i < eh->e_shnum; ++i) {
    const std::string name = names + sections[i].sh_name;
    if (name == ".init_array") initArray = &sections[i];
    if (sections[i].sh_type == SHT_SYMTAB) symtab = &sections[i];
    if (sections[i].sh_type == SHT_RELA) relocations.push_back(&sections[i]);
  }
  if (!initArray || !symtab) {
    why = "no .init_array or symbol table in " + path;
    return {};
  }
  // A position-independent file keeps the entries as relative relocations; their addends
  // are the initialisers' addresses. Otherwise the section holds them.
  const size_t count = initArray->sh_size / sizeof(uint64_t);
  std::vector<uint64_t> entries(count);
  std::memcpy(entries.data(), file.data() + initArray->sh_offset, count * sizeof(uint64_t));
  for (const Elf64_Shdr* r : relocations) {
    const auto* rela = reinterpret_cast<const Elf64_Rela*>(file.data() + r->sh_offset);
    for (size_t i = 0; i < r->sh_size / sizeof(Elf64_Rela); ++i) {
      const uint64_t at = rela[i].r_offset;
      if (ELF64_R_TYPE(rela[i].r_info) == R_X86_64_RELATIVE && at >= initArray->sh_addr &&
          at < initArray->sh_addr + count * sizeof(uint64_t)) {
        entries[(at - initArray->sh_addr) / sizeof(uint64_t)] = static_cast<uint64_t>(rela[i].r_addend);
      }
    }
  }
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + symtab->sh_offset);
  const size_t symbolCount = symtab->sh_size / sizeof(Elf64_Sym);
  const char* symbolNames = file.data() + sections[symtab->sh_link].sh_offset;
  std::vector<std::string> order;
  for (const uint64_t entry : entries) {
    for (size_t s = 0; s < symbolCount; ++s) {
      if (symbols[s].st_value == entry && ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC) {
        const std::string name = symbolNames + symbols[s].st_name;
        if (name.rfind("_GLOBAL__sub_I", 0) == 0) order.push_back(name);
        break;
      }
    }
  }
  if (order.empty()) why = "no load-time initialiser found in " + path;
  return order;
}

TEST(LoadOrder, GlobalPlatformBeforeLoggingAndTracer) {
  // The files are read as gcc lays them out (one _GLOBAL__sub_I function per unit and priority);
  // clang registers prioritised objects under other names, so its builds check the outcome only.
#if !defined(__clang__)
  for (const char* path : {VEKTON_LIBRARY_FILE, "/proc/self/exe"}) {
    SCOPED_TRACE(path);
    std::string why;
    const std::vector<std::string> order = initialiserOrder(path, why);
    ASSERT_FALSE(order.empty()) << why;
    auto position = [&](const std::string& part) {
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].find(part) != std::string::npos) return static_cast<long>(i);
      }
      return -1L;
    };
    const long platform = position("platform_loader");
    const long logging = position("_logging.cpp");
    const long tracer = position("_tracer.cpp");
    EXPECT_EQ(platform, 0) << "the global Platform must be the first load-time object";
    EXPECT_NE(order[0].find(".01001_"), std::string::npos) << order[0];
    ASSERT_GE(logging, 0);
    ASSERT_GE(tracer, 0);
    EXPECT_LT(platform, logging);
    EXPECT_LT(logging, tracer);
  }
#endif
  // And it was complete when this executable was loaded.
  EXPECT_EQ(chipdb::globalPlatform().getDescriptionVersion(), 4u);
}

}  // namespace
}  // namespace norvalis::testing
