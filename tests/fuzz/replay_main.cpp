// Replays a fuzz target's inputs without libFuzzer, which GCC does not have:
// every file named, and every file of every directory named, in name order,
// goes once through LLVMFuzzerTestOneInput. A failed property aborts; a file
// that cannot be read, or no input at all, fails the run too, so a lost
// corpus cannot pass as a clean one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& arg, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
      if (entry.is_regular_file()) {
        inputs.push_back(entry.path());
      }
    }
  } else if (fs::is_regular_file(arg, ec)) {
    inputs.push_back(arg);
  } else {
    std::fprintf(stderr, "replay: '%s' is neither a file nor a directory\n", arg.c_str());
    return false;
  }
  if (ec) {
    std::fprintf(stderr, "replay: cannot list '%s': %s\n", arg.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) {
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY... (no input found)\n", argv[0]);
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    // A buffer of exactly the input's size, as libFuzzer passes it, so that
    // ASan sees a read past the end.
    std::error_code ec;
    const auto size = static_cast<std::size_t>(fs::file_size(path, ec));
    if (ec) {
      std::fprintf(stderr, "replay: cannot read '%s': %s\n", path.c_str(), ec.message().c_str());
      return 1;
    }
    auto data = std::make_unique<std::uint8_t[]>(size);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
      std::fprintf(stderr, "replay: cannot read '%s'\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(data.get(), size);
  }
  std::fprintf(stderr, "replay: %zu inputs, every property held\n", inputs.size());
  return 0;
}
