// The replay program of one fuzz target: runs every file of the folders it is given through the
// target's LLVMFuzzerTestOneInput once, in name order, without libFuzzer. A crash, an abort or
// an exception that escapes the target fails the run, and the file it was on is the last one
// named. Files whose names begin with "open-" are past findings not yet fixed: named, not run.
// README files and hidden files are not inputs. A folder that is not there is passed over;
// finding no input at all fails, so a target never goes untested by a misplaced folder.
//
//   pdf_open_fuzz_replay fuzz/corpus/pdf_open_fuzz fuzz/findings/pdf_open_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// No seed or finding comes near this; a larger file is a mistake in the folder.
constexpr std::uintmax_t kMaxInput = std::uintmax_t{64} << 20;

bool isInput(const fs::path& p) {
  std::string name = p.filename().string();
  return !name.empty() && name[0] != '.' && name.rfind("README", 0) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int ran = 0, open = 0, failed = 0;
  for (int i = 1; i < argc; i++) {
    fs::path dir = argv[i];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file() && isInput(e.path())) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::string name = f.filename().string();
      if (name.rfind("open-", 0) == 0) {
        std::printf("replay: %s: open finding, not run\n", f.c_str());
        open++;
        continue;
      }
      if (fs::file_size(f, ec) > kMaxInput || ec) {
        std::printf("replay: %s: larger than 64 MiB or unreadable\n", f.c_str());
        failed++;
        continue;
      }
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.eof() && in.fail()) {
        std::printf("replay: %s: read failed\n", f.c_str());
        failed++;
        continue;
      }
      std::printf("replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
      std::fflush(stdout);
      try {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } catch (const std::exception& e) {
        std::printf("replay: %s: exception: %s\n", f.c_str(), e.what());
        failed++;
      } catch (...) {
        std::printf("replay: %s: exception of an unknown type\n", f.c_str());
        failed++;
      }
      ran++;
    }
  }
  std::printf("replay: %d input(s) run, %d failed, %d open finding(s) left out\n", ran, failed, open);
  if (ran == 0) {
    std::printf("replay: no input found\n");
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
