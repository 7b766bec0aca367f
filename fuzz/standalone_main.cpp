// Replays files (directories recursively) through a fuzz target, so the
// targets run as plain tests without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void replay(const std::filesystem::path &p, int *count) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses make this a variable; without them the line would declare a function.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ++*count;
}

int main(int argc, char **argv) {
  int count = 0;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      // The iterator also yields the subdirectories themselves, so only regular files are
      // replayed.
      for (const auto &e : std::filesystem::recursive_directory_iterator(arg))
        if (e.is_regular_file()) replay(e.path(), &count);
    } else {
      replay(arg, &count);
    }
  }
  // Reached only if no input stopped the process: the targets report a broken invariant with
  // abort(), not through their return value.
  std::printf("replayed %d inputs\n", count);
  return 0;
}
