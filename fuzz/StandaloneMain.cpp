// Replays a fuzz target's corpus without libFuzzer: every argument is a file or a directory,
// and each file (each regular file of a directory, in name order) is handed once to
// LLVMFuzzerTestOneInput. Builds without WACOM_BUILD_FUZZERS link this in place of libFuzzer,
// so that the normal test run replays the seed corpora under every sanitizer.
//
// Exit status: 0 when at least one input ran and none failed; a failing input aborts (the
// targets' checks and the sanitizers stop the process), so the file being run is printed first.
#include <SupportDefs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* contents)
{
	std::ifstream stream(path, std::ios::binary);
	if (!stream)
		return false;
	contents->assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
	return !stream.bad();
}

} // namespace

int main(int argc, char** argv)
{
	if (LLVMFuzzerInitialize != nullptr)
		LLVMFuzzerInitialize(&argc, &argv);

	std::vector<std::filesystem::path> inputs;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path path(argv[i]);
		std::error_code error;
		if (std::filesystem::is_directory(path, error)) {
			std::vector<std::filesystem::path> files;
			for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
				if (entry.is_regular_file())
					files.push_back(entry.path());
			}
			std::sort(files.begin(), files.end());
			inputs.insert(inputs.end(), files.begin(), files.end());
		} else if (std::filesystem::is_regular_file(path, error)) {
			inputs.push_back(path);
		} else {
			fprintf(stderr, "%s: no such file or directory\n", argv[i]);
			return 2;
		}
	}
	if (inputs.empty()) {
		fprintf(stderr, "no inputs to replay\n");
		return 2;
	}

	for (const auto& path : inputs) {
		std::vector<uint8_t> contents;
		if (!read_file(path, &contents)) {
			fprintf(stderr, "%s: cannot read\n", path.c_str());
			return 2;
		}
		fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), contents.size());
		fflush(stderr);
		// An empty vector's data() may be null; libFuzzer never passes null.
		static const uint8_t kEmpty = 0;
		LLVMFuzzerTestOneInput(contents.empty() ? &kEmpty : contents.data(), contents.size());
	}
	fprintf(stderr, "%zu inputs replayed\n", inputs.size());
	return 0;
}
