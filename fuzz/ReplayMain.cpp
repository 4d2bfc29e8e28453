// Feeds every file of the folders (or files) given on the command line to the fuzz harness once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Replays saved inputs in one process with no fuzzing engine: main walks the arguments, and replay
// loads each file whole and hands it to the harness, so an abort there ends the run at that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
// Gives 1 per file for main to add up; the harness's own result is dropped.
int replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}
} // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file())
                    count += replay(entry.path());
        } else if (std::filesystem::exists(path)) {
            count += replay(path);
        }
    }
    std::printf("replayed %d inputs\n", count);
    // Paths that don't exist add nothing, so a run that replayed no file exits with 1 instead of
    // passing.
    return count > 0 ? 0 : 1;
}
