/*
 * Forks and execs the input-host binary for the end-to-end tests, gathers what it writes through
 * two pipes and turns its end into one status number. Start sets up the child's descriptors,
 * environment and limits; after that the reading and waiting calls go through _Pump, which moves
 * bytes from the pipes into fOut and fErr, and _Reap, which collects the exit without blocking. A
 * descriptor of -1 means that stream is closed, and an fPid of -1 means there is no process left
 * to signal or reap. ScratchDir and split_lines supply input files and take output apart.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

HostProcess::~HostProcess()
{
	// SIGKILL cannot be caught, so the blocking waitpid ends, and it leaves no zombie behind. The
	// descriptors are closed whether or not a process is left.
	if (fPid > 0) {
		kill(fPid, SIGKILL);
		waitpid(fPid, nullptr, 0);
	}
	if (fOutFD >= 0)
		close(fOutFD);
	if (fErrFD >= 0)
		close(fErrFD);
}

std::string HostProcess::BinDir()
{
	return WACOM_BIN_DIR;
}

std::string HostProcess::Binary()
{
	return BinDir() + "/input-host";
}

bool HostProcess::Start(const std::vector<std::string>& arguments)
{
	Launch launch;
	launch.arguments = arguments;
	return Start(launch);
}

bool HostProcess::Start(const Launch& launch)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	// Closed by the exec (the write end is close-on-exec), or told why it failed: Start returns
	// once the program runs, so that a signal sent after it reaches the program and not the
	// child that is still setting up.
	int exec[2];
	if (pipe2(exec, O_CLOEXEC) != 0) {
		for (int fd : {out[0], out[1], err[0], err[1]})
			close(fd);
		return false;
	}
	if (launch.outputPipeSize > 0)
		fcntl(out[0], F_SETPIPE_SZ, launch.outputPipeSize);
	// argv and envp are built before the fork, so the child has no need to allocate memory. They
	// hold bare pointers into binary, copies and environment, which must stay unchanged until
	// execve.
	std::string binary = Binary();
	std::vector<char*> argv;
	argv.push_back(binary.data());
	std::vector<std::string> copies = launch.arguments;
	for (std::string& argument : copies)
		argv.push_back(argument.data());
	argv.push_back(nullptr);
	std::vector<std::string> environment;
	for (char** variable = environ; *variable != nullptr; variable++) {
		// An inherited variable that the launch also sets is dropped here and added below, so the
		// program sees one entry for it: with LANG in launch.environment, an inherited "LANG=C" is
		// skipped.
		std::string entry = *variable;
		std::string name = entry.substr(0, entry.find('='));
		if (launch.environment.count(name) == 0)
			environment.push_back(entry);
	}
	for (const auto& [name, value] : launch.environment)
		environment.push_back(name + "=" + value); // NOLINT(performance-inefficient-string-concatenation)
	std::vector<char*> envp;
	// The pointers are taken in a second pass because a push_back on environment may move its
	// strings and leave earlier pointers dangling.
	envp.reserve(environment.size() + 1);
	for (std::string& entry : environment)
		envp.push_back(entry.data());
	envp.push_back(nullptr);
	auto closed = [&](int fd) {
		return std::find(launch.closed.begin(), launch.closed.end(), fd) != launch.closed.end();
	};
	if (launch.outputReaderGone) {
		close(out[0]); // the child's copy goes with its exec (close-on-exec)
		// This -1 becomes fOutFD, which _Pump and the destructor treat as a stream already closed.
		out[0] = -1;
	}

	pid_t pid = fork();
	if (pid < 0) {
		for (int fd : {out[0], out[1], err[0], err[1], exec[0], exec[1]})
			close(fd);
		return false;
	}
	if (pid == 0) {
		// With O_NONBLOCK the open of a FIFO returns even when nobody writes to it yet. The flag
		// is cleared afterwards so that the program's own reads block as usual.
		int input = open(launch.input.empty() ? "/dev/null" : launch.input.c_str(), O_RDONLY | O_NONBLOCK);
		if (input >= 0) {
			fcntl(input, F_SETFL, fcntl(input, F_GETFL) & ~O_NONBLOCK);
			dup2(input, STDIN_FILENO);
		}
		if (!launch.outputFile.empty()) {
			int file = open(launch.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (file >= 0)
				dup2(file, STDOUT_FILENO);
		} else {
			// dup2 gives a copy without close-on-exec: the copy survives the exec while the
			// original pipe ends vanish with it.
			dup2(out[1], STDOUT_FILENO);
		}
		// This must come after standard output is in place, since standard error copies whatever
		// descriptor 1 is by then, pipe or file.
		if (launch.errorToOutput) {
			dup2(STDOUT_FILENO, STDERR_FILENO);
		} else if (!launch.errorFile.empty()) {
			int file = open(launch.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (file >= 0)
				dup2(file, STDERR_FILENO);
		} else {
			dup2(err[1], STDERR_FILENO);
		}
		// Closing comes last, because the redirections above would fill these descriptors again.
		for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
			if (closed(fd))
				close(fd);
		}
		// The limits are set after the files above are open, so they bear on the program and not
		// on this setup.
		if (launch.openFiles > 0) {
			rlimit limit = {rlim_t(launch.openFiles), rlim_t(launch.openFiles)};
			setrlimit(RLIMIT_NOFILE, &limit);
		}
		if (launch.addressSpaceKiB > 0) {
			rlimit limit = {rlim_t(launch.addressSpaceKiB) * 1024, rlim_t(launch.addressSpaceKiB) * 1024};
			setrlimit(RLIMIT_AS, &limit);
		}
		if (launch.fileSizeBytes > 0) {
			rlimit limit = {rlim_t(launch.fileSizeBytes), rlim_t(launch.fileSizeBytes)};
			setrlimit(RLIMIT_FSIZE, &limit);
		}
		// The test's own blocked signals must not be inherited.
		sigset_t none;
		sigemptyset(&none);
		pthread_sigmask(SIG_SETMASK, &none, nullptr);
		execve(argv[0], argv.data(), envp.data());
		int error = errno;
		ssize_t ignored = write(exec[1], &error, sizeof(error));
		(void)ignored;
		// _exit skips the exit handlers and stdio buffers copied from the test process, which
		// would otherwise run or be flushed twice.
		_exit(127);
	}
	// The parent must give up its write ends: while it held them, the pipes would never report end
	// of file and the read below would not return.
	close(out[1]);
	close(err[1]);
	close(exec[1]);
	int error = 0;
	ssize_t told;
	do {
		told = read(exec[0], &error, sizeof(error));
	} while (told < 0 && errno == EINTR);
	close(exec[0]);
	fPid = pid;
	fOutFD = out[0];
	fErrFD = err[0];
	fStopMicroseconds = -1;
	return true;
}

// Reads what is there until the deadline; false once both pipes are closed.
bool HostProcess::_Pump(std::chrono::steady_clock::time_point deadline, bool readOutput)
{
	// poll ignores an entry whose descriptor is -1. With readOutput false, standard output
	// therefore counts as closed, and the result is false as soon as standard error is closed too.
	pollfd fds[2] = {{readOutput ? fOutFD : -1, POLLIN, 0}, {fErrFD, POLLIN, 0}};
	int open = 0;
	for (pollfd& fd : fds)
		open += fd.fd >= 0;
	if (open == 0)
		return false;
	auto left =
	    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
	int timeout = int(std::max<long>(0, left.count()));
	int ready = poll(fds, 2, timeout);
	// A timeout or an interrupted poll is no end of the streams; the callers check their own
	// deadline.
	if (ready <= 0)
		return true;
	char buffer[65536];
	for (int i = 0; i < 2; i++) {
		if (fds[i].fd < 0 || fds[i].revents == 0)
			continue;
		// One read per ready stream cannot block. A hang-up also sets revents, and the read then
		// returns 0 once the pipe is empty, which closes the stream.
		ssize_t length = read(fds[i].fd, buffer, sizeof(buffer));
		if (length > 0) {
			(i == 0 ? fOut : fErr).append(buffer, size_t(length));
		} else if (length == 0 || errno != EINTR) {
			close(fds[i].fd);
			(i == 0 ? fOutFD : fErrFD) = -1;
		}
	}
	return true;
}

bool HostProcess::_PumpUntil(const std::string* text,
                             const std::function<bool(const std::string&)>& condition,
                             std::chrono::milliseconds timeout, bool readOutput)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	// The condition sees all the text gathered so far and is tried before any read, so text that
	// an earlier call collected can satisfy it at once. It is tried again after the last pump.
	while (!condition(*text)) {
		if (std::chrono::steady_clock::now() >= deadline || !_Pump(deadline, readOutput))
			return condition(*text);
	}
	return true;
}

bool HostProcess::ReadUntil(const std::function<bool(const std::string&)>& condition,
                            std::chrono::milliseconds timeout)
{
	return _PumpUntil(&fOut, condition, timeout);
}

bool HostProcess::WaitUntilRunning(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	std::string link = "/proc/" + std::to_string(fPid) + "/exe";
	// The exe link changes at the launcher's exec, so its file name tells the two programs apart.
	// Poll keeps emptying the pipes meanwhile and notices an early end.
	while (fPid > 0 && std::chrono::steady_clock::now() < deadline) {
		std::error_code error;
		fs::path exe = fs::read_symlink(link, error);
		if (!error && exe.filename() == "input-host-main")
			return true;
		if (Poll())
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	return false;
}

bool HostProcess::WaitUntilSignalsBlocked(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	std::string status = "/proc/" + std::to_string(fPid) + "/status";
	// SigBlk is a hexadecimal mask in which signal n is bit n - 1. SIGHUP (1), SIGINT (2) and
	// SIGTERM (15) give 0x1 + 0x2 + 0x4000 = 0x4003, and all three bits must be set.
	const unsigned long long wanted =
	    (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1));
	while (fPid > 0 && std::chrono::steady_clock::now() < deadline) {
		std::ifstream in(status);
		std::string line;
		while (std::getline(in, line)) {
			if (line.rfind("SigBlk:", 0) == 0 &&
			    (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted)
				return true;
		}
		if (Poll())
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return false;
}

// Standard output is read along with standard error, so a program with much to print does not
// stall on a full pipe before it writes the awaited text.
bool HostProcess::ReadErrorUntil(const std::function<bool(const std::string&)>& condition,
                                 std::chrono::milliseconds timeout)
{
	return _PumpUntil(&fErr, condition, timeout);
}

bool HostProcess::ReadErrorWithoutReadingOutputUntil(const std::function<bool(const std::string&)>& condition,
                                                     std::chrono::milliseconds timeout)
{
	return _PumpUntil(&fErr, condition, timeout, false);
}

size_t HostProcess::CountLines() const
{
	// Newlines are counted, so an unfinished last line does not count: "a\nb" is one line.
	size_t count = 0;
	for (char c : fOut)
		count += c == '\n';
	return count;
}

bool HostProcess::WaitForLines(size_t count, std::chrono::milliseconds timeout)
{
	return ReadUntil(
	    [&](const std::string& out) {
		    size_t lines = 0;
		    for (char c : out)
			    lines += c == '\n';
		    return lines >= count;
	    },
	    timeout);
}

void HostProcess::Signal(int signal)
{
	// The guard matters: kill with -1 would signal every process this user may signal. The clock
	// is read before the kill so that the measured time includes delivery, and a further signal
	// restarts it.
	if (fPid > 0) {
		fSignalled = std::chrono::steady_clock::now();
		kill(fPid, signal);
	}
}

bool HostProcess::Poll()
{
	if (fPid <= 0)
		return true;
	// Once _Reap has succeeded, fStatus keeps the status for a later Wait, which also reads what
	// is left in the pipes.
	if (_Reap(&fStatus))
		return true;
	_Pump(std::chrono::steady_clock::now());
	return false;
}

void HostProcess::CloseOutput()
{
	if (fOutFD >= 0)
		close(fOutFD);
	fOutFD = -1;
}

// True once the process has ended (*status as Wait gives it).
bool HostProcess::_Reap(int* status)
{
	int raw;
	// waitpid gives 0 while the process still runs. A success frees the pid for reuse, so fPid is
	// cleared below and must not be signalled again.
	if (waitpid(fPid, &raw, WNOHANG) != fPid)
		return false;
	if (fSignalled != std::chrono::steady_clock::time_point{})
		fStopMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(
		                        std::chrono::steady_clock::now() - fSignalled)
		                        .count();
	fPid = -1;
	*status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
	return true;
}

int HostProcess::Wait(std::chrono::milliseconds timeout)
{
	return _Wait(timeout, true);
}

int HostProcess::WaitWithoutReadingOutput(std::chrono::milliseconds timeout)
{
	return _Wait(timeout, false);
}

// Each round looks for the exit first, then pumps for a millisecond at most, so an end is noticed
// even while the pipes stay silent. If Poll has already reaped the process, the loop is skipped
// and the stored status returned. The final drain reads standard output in either mode.
int HostProcess::_Wait(std::chrono::milliseconds timeout, bool readOutput)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (fPid > 0) {
		if (_Reap(&fStatus))
			break;
		if (std::chrono::steady_clock::now() >= deadline) {
			// fStatus is left alone here, and the pipes are not drained on this path.
			kill(fPid, SIGKILL);
			waitpid(fPid, nullptr, 0);
			fPid = -1;
			return -1;
		}
		if (!_Pump(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)),
		           readOutput))
			usleep(200); // both pipes closed: only the exit is left to see
	}
	// What is still in the pipes.
	while (_Pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)) &&
	       (fOutFD >= 0 || fErrFD >= 0)) {
	}
	return fStatus;
}

HostProcess::Result HostProcess::Run(const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout)
{
	HostProcess process;
	// -2 sets a failed start apart from -1 for a timeout and from 128 + n for a signal, such as
	// 143 for SIGTERM.
	if (!process.Start(arguments))
		return {-2, "", "could not start"};
	int status = process.Wait(timeout);
	return {status, process.Out(), process.Err()};
}

ScratchDir::ScratchDir()
{
	// mkdtemp writes the chosen name over the X's, hence a writable array. On failure the path
	// stays empty and the destructor removes nothing.
	char pattern[] = "/tmp/host-test-XXXXXX";
	const char* made = mkdtemp(pattern);
	fPath = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir()
{
	// The error_code form of remove_all reports a failed removal there instead of throwing out of
	// a destructor.
	std::error_code ignored;
	if (!fPath.empty())
		fs::remove_all(fPath, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& contents) const
{
	std::string path = fPath + "/" + name;
	// The name may contain directories, such as "usb/0/3"; the missing ones are made first. The
	// stream is closed on return, so the caller finds the contents in the file.
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream out(path);
	out << contents;
	return path;
}

std::vector<std::string> split_lines(const std::string& text)
{
	std::vector<std::string> lines;
	std::stringstream stream(text);
	std::string line;
	// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b", and
	// an empty text gives no lines.
	while (std::getline(stream, line))
		lines.push_back(line);
	return lines;
}
