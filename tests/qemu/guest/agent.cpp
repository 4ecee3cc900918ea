// e2e-agent: runs the host's commands in the QEMU guest of tests/qemu.
//
//   e2e-agent TTY OUTPUT_DIR
//
// Reads "<id> <base64 of a shell command>" lines from the serial line TTY (set to raw mode),
// runs each command with /bin/sh -c in the background, its standard input on /dev/null and
// its standard output and error in OUTPUT_DIR/<id>.out, and writes "E2E-AGENT: done <id>
// <status>" on TTY when it ends (status 128+N after signal N). Writes "E2E-AGENT: ready" first;
// a line it cannot read gets "E2E-AGENT: bad <line>". "poweroff" ends it (the guest's /init
// then powers off). It is the subreaper of everything it starts, so programs that commands
// leave in the background are reaped too.
//
// One thread: poll() on the serial line and a signalfd for SIGCHLD (blocked otherwise).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "AgentCommand.h"
#include "GuestIO.h"
#include "LineSplitter.h"

namespace {

pid_t start(const e2e::AgentCommand& command, const std::string& outputDir, const sigset_t& original)
{
	std::string output = outputDir + "/" + std::to_string(command.id) + ".out";
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	pthread_sigmask(SIG_SETMASK, &original, nullptr);
	setsid();
	int in = open("/dev/null", O_RDONLY);
	int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (in < 0 || out < 0)
		_exit(125);
	dup2(in, STDIN_FILENO);
	dup2(out, STDOUT_FILENO);
	dup2(out, STDERR_FILENO);
	close(in);
	close(out);
	execl("/bin/sh", "sh", "-c", command.command.c_str(), static_cast<char*>(nullptr));
	_exit(127);
}

} // namespace

int main(int argc, char** argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: e2e-agent TTY OUTPUT_DIR\n");
		return 2;
	}
	std::string outputDir = argv[2];
	int tty = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (tty < 0) {
		fprintf(stderr, "e2e-agent: %s: %s\n", argv[1], e2e::error_text(errno).c_str());
		return 1;
	}
	termios mode{};
	if (tcgetattr(tty, &mode) == 0) {
		cfmakeraw(&mode);
		tcsetattr(tty, TCSANOW, &mode);
	}
	prctl(PR_SET_CHILD_SUBREAPER, 1);

	sigset_t children;
	sigset_t original;
	sigemptyset(&children);
	sigaddset(&children, SIGCHLD);
	pthread_sigmask(SIG_BLOCK, &children, &original);
	int signals = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);

	std::map<pid_t, uint64_t> running;
	e2e::LineSplitter splitter;
	bool poweroff = false;
	e2e::write_all(tty, "E2E-AGENT: ready\n");
	while (!poweroff) {
		pollfd fds[2] = {{tty, POLLIN, 0}, {signals, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("e2e-agent: poll");
			return 1;
		}
		if ((fds[1].revents & POLLIN) != 0) {
			signalfd_siginfo info{};
			while (read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
			}
			int status = 0;
			pid_t pid = 0;
			while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
				auto found = running.find(pid);
				if (found == running.end())
					continue; // left in the background by a command
				int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
				e2e::write_all(tty, "E2E-AGENT: done " + std::to_string(found->second) + " " +
				                        std::to_string(code) + "\n");
				running.erase(found);
			}
		}
		if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
			char buffer[4096];
			ssize_t got = read(tty, buffer, sizeof(buffer));
			if (got < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (got <= 0)
				break;
			splitter.Feed(std::string_view(buffer, static_cast<size_t>(got)), [&](std::string_view line) {
				std::optional<e2e::AgentCommand> command = e2e::parse_agent_line(line);
				if (!command) {
					if (!line.empty())
						e2e::write_all(tty, "E2E-AGENT: bad " + std::string(line) + "\n");
					return;
				}
				if (command->poweroff) {
					poweroff = true;
					return;
				}
				pid_t pid = start(*command, outputDir, original);
				if (pid < 0)
					e2e::write_all(tty, "E2E-AGENT: done " + std::to_string(command->id) + " 126\n");
				else
					running[pid] = command->id;
			});
		}
	}
	return 0;
}
