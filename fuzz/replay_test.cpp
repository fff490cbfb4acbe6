// Replays the saved inputs of one fuzz target through its entry function, built without
// libFuzzer: every fault input kept in fuzz/regressions/<name>/ (each a fault once found and
// mended) and every seed of fuzz/corpus/<name>/. The entry aborts on a broken invariant; the
// file it was given is named on stderr first. Compiled once for all targets: each target's
// binary adds its name and whether it has saved fault inputs (a file the build writes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern const char varnel_fuzz_name[];
extern const bool varnel_fuzz_saved;

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

size_t replay(const fs::path& dir) {
    size_t n = 0;
    for (const fs::path& f : files_in(dir)) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", f.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++n;
    }
    return n;
}

const fs::path kDir = fs::path(VARNEL_FUZZ_DIR);

// Only a target that has saved fault inputs has this test.
class SavedFaultInputs : public testing::Test {
public:
    void TestBody() override { EXPECT_GT(replay(kDir / "regressions" / varnel_fuzz_name), 0u); }
};
[[maybe_unused]] const bool kSavedRegistered =
    varnel_fuzz_saved && (testing::RegisterTest("FuzzReplay", "SavedFaultInputs", nullptr, nullptr, __FILE__, __LINE__,
                                                []() -> testing::Test* { return new SavedFaultInputs; }),
                          true);

TEST(FuzzReplay, Seeds) { EXPECT_GT(replay(kDir / "corpus" / varnel_fuzz_name), 0u) << "no seed corpus"; }

}  // namespace
