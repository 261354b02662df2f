#pragma once
// Test support: a pack directory made on the spot, removed afterwards, and
// the fixture packs of the repository.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::persona::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(VORN_SOURCE_DIR) / "vorn-persona" / "testdata" / name;
}

struct ScratchPack {
  std::filesystem::path dir;

  ScratchPack() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-pack-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    dir = std::filesystem::canonical(dir);
  }
  ~ScratchPack() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScratchPack(const ScratchPack&) = delete;
  ScratchPack& operator=(const ScratchPack&) = delete;

  // Writes `content` to dir/relative, making the folders it needs.
  void write(const std::string& relative, const std::string& content) const {
    const auto path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void manifest(const std::string& json) const { write(".plugin/plugin.json", json); }
  // A minimal persona file.
  void persona(const std::string& relative, const std::string& name, const std::string& extra = "",
               const std::string& body = "Prompt.\n") const {
    write(relative,
          "---\nname: " + name + "\ndisplay_name: D " + name + "\ndescription: desc\n" + extra + "---\n" + body);
  }
  std::string path(const std::string& relative) const { return (dir / relative).string(); }
};

}  // namespace vorn::persona::testing
