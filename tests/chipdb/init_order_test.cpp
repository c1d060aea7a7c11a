// The global Platform is built by the library's first load-time initialiser, before the
// logging set-up and the tracer: checked on the loaded library's .init_array, whose
// entries are matched to the initialiser functions of the library's symbol table.
#include <elf.h>
#include <link.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipdb/chip_db.h"

namespace norvalis::testing {
namespace {

struct LoadedLibrary {
  std::string path;
  uintptr_t base = 0;
};

int findVekton(dl_phdr_info* info, size_t, void* data) {
  auto* lib = static_cast<LoadedLibrary*>(data);
  if (info->dlpi_name && std::strstr(info->dlpi_name, "libvekton.so")) {
    lib->path = info->dlpi_name;
    lib->base = info->dlpi_addr;
    return 1;
  }
  return 0;
}

// Names of the library's load-time initialisers (_GLOBAL__sub_I...) in the order they run.
std::vector<std::string> initialiserOrder(std::string& why) {
  LoadedLibrary lib;
  dl_iterate_phdr(findVekton, &lib);
  if (lib.path.empty()) {
    why = "libvekton.so not loaded";
    return {};
  }
  std::ifstream in(lib.path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) {
    why = "cannot read " + lib.path;
    return {};
  }
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  const char* names = file.data() + sections[eh->e_shstrndx].sh_offset;
  const Elf64_Shdr* initArray = nullptr;
  const Elf64_Shdr* symtab = nullptr;
  for (int i = 0; i < eh->e_shnum; ++i) {
    const std::string name = names + sections[i].sh_name;
    if (name == ".init_array") initArray = &sections[i];
    if (sections[i].sh_type == SHT_SYMTAB) symtab = &sections[i];
  }
  if (!initArray || !symtab) {
    why = "no .init_array or symbol table (stripped library)";
    return {};
  }
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + symtab->sh_offset);
  const size_t symbolCount = symtab->sh_size / sizeof(Elf64_Sym);
  const char* symbolNames = file.data() + sections[symtab->sh_link].sh_offset;
  // The relocated entries, as the dynamic loader runs them.
  const auto* entries = reinterpret_cast<const uintptr_t*>(lib.base + initArray->sh_addr);
  std::vector<std::string> order;
  for (size_t i = 0; i < initArray->sh_size / sizeof(uintptr_t); ++i) {
    const uintptr_t offset = entries[i] - lib.base;
    for (size_t s = 0; s < symbolCount; ++s) {
      if (symbols[s].st_value == offset && ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC) {
        const std::string name = symbolNames + symbols[s].st_name;
        if (name.rfind("_GLOBAL__sub_I", 0) == 0) order.push_back(name);
        break;
      }
    }
  }
  return order;
}

TEST(LoadOrder, GlobalPlatformBeforeLoggingAndTracer) {
  std::string why;
  const auto order = initialiserOrder(why);
  if (order.empty()) GTEST_SKIP() << why;
  auto position = [&](const std::string& part) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i].find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  const long platform = position("platform_loader");
  ASSERT_EQ(platform, 0) << "the global Platform must be the first load-time object";
  EXPECT_NE(order[0].find(".01001_"), std::string::npos) << order[0];
  const long logging = position("_logging.cpp");
  const long tracer = position("_tracer.cpp");
  if (logging >= 0) {
    EXPECT_LT(platform, logging);
  }
  if (tracer >= 0) {
    EXPECT_LT(logging, tracer);
  }
  // And it was complete when the library was loaded.
  EXPECT_EQ(chipdb::globalPlatform().getDescriptionVersion(), 4u);
}

}  // namespace
}  // namespace norvalis::testing
