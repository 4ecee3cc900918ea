// Waiting in tests for another thread to do something: a bounded poll, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls until condition() holds; false once the guard has passed. The guard only keeps a
// broken test from hanging: no test relies on how fast anything happens.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds guard = std::chrono::seconds(30))
{
	auto deadline = std::chrono::steady_clock::now() + guard;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

} // namespace testing_support
