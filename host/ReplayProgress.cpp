#include "ReplayProgress.h"

#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "Diagnostics.h"

namespace {

// Nothing is shown for replays shorter than this.
const auto kQuietStart = std::chrono::seconds(1);
const auto kRedraw = std::chrono::milliseconds(200);

} // namespace

ReplayProgress::ReplayProgress(uint64 total, size_t files, std::function<Counts()> counts)
    : fTotal(total), fFiles(files), fCounts(std::move(counts))
{
}

ReplayProgress::~ReplayProgress()
{
	Stop();
}

std::string ReplayProgress::Line(uint64 total, size_t files, const Counts& counts)
{
	std::string done = fmt::format("{} of {} file{} done", counts.filesDone, files, files == 1 ? "" : "s");
	if (total == 0)
		return fmt::format("input-host: replaying, {} reports, {}", counts.reports, done);
	uint64 percent = std::min<uint64>(100, counts.reports * 100 / total);
	return fmt::format("input-host: replaying, {}% of {} reports, {}", percent, total, done);
}

uint64 ReplayProgress::CountReports(const std::string& path)
{
	struct stat info;
	if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
		return 0;
	std::ifstream file(path);
	std::string line;
	uint64 count = 0;
	while (std::getline(file, line)) {
		size_t at = line.find_first_not_of(" \t");
		if (at != std::string::npos && line.compare(at, 2, "E:") == 0)
			count++;
	}
	return count;
}

void ReplayProgress::Start()
{
	if (isatty(STDERR_FILENO) != 1 || fThread.joinable())
		return;
	fThread = std::thread([this] { _Run(); });
}

void ReplayProgress::Stop()
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		fStopping = true;
	}
	fWake.notify_all();
	if (fThread.joinable())
		fThread.join();
}

void ReplayProgress::_Run()
{
	std::unique_lock<std::mutex> lock(fLock);
	if (fWake.wait_for(lock, kQuietStart, [this] { return fStopping; }))
		return;
	bool shown = false;
	while (!fStopping) {
		lock.unlock();
		Diagnostics::Line("\r\x1b[K" + Line(fTotal, fFiles, fCounts()));
		shown = true;
		lock.lock();
		fWake.wait_for(lock, kRedraw, [this] { return fStopping; });
	}
	if (shown)
		Diagnostics::Line("\r\x1b[K");
}
