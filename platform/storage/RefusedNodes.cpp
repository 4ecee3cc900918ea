/*
 * Remembers refused host paths in a mutex-guarded set until one is taken, once access finds it
 * readable and writable, or forgotten.
 */
#include "RefusedNodes.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace platform {

namespace {

std::mutex sLock;
std::set<std::string> sRefused;

} // namespace

void note_refused_node(const std::string& hostPath)
{
	std::lock_guard<std::mutex> lock(sLock);
	sRefused.insert(hostPath);
}

bool take_refused_node(const std::string& hostPath)
{
	{
		std::lock_guard<std::mutex> lock(sLock);
		if (sRefused.count(hostPath) == 0)
			return false;
	}
	if (access(hostPath.c_str(), R_OK | W_OK) != 0)
		return false;
	std::lock_guard<std::mutex> lock(sLock);
	// The lock was free during access, so another thread may have erased the path; only the caller
	// whose erase removes it gets true.
	return sRefused.erase(hostPath) != 0;
}

void forget_refused_node(const std::string& hostPath)
{
	std::lock_guard<std::mutex> lock(sLock);
	sRefused.erase(hostPath);
}

} // namespace platform
