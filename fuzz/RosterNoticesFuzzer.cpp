// The roster's notice handling against a populated tree: arbitrary node-monitor notices go to
// USBRosterLooper::MessageReceived (with the looper locked, as its thread would call it) over a
// temporary USB root that holds nested directories, virtual device files, a file that does not
// open, an "unload" entry and a device that the owner refuses.
//
// Input: a list of notices until the input ends, each chosen by its first byte:
//   0: a creation notice (opcode 1) for a known directory (1 byte) and a known or made-up name;
//   1: a removal notice (opcode 2) for a known directory and a known node (1 byte each);
//   anything else: a "soup" of up to 7 fields, each with a name (opcode, device, directory,
//   node, name or a made-up one), a type (int32, int64, string or float) and a value (an opcode,
//   the device, a known node number, a small number or any 64-bit value; a known or any name).
// After the notices, when the tree differs from the one the first walk built, creation notices
// for every real entry, parents first, put back what the input removed; when it still differs
// (an input can add items that no real directory holds), the looper is taken down and made
// again. The temporary root is removed at exit (and by a later run when its process was killed).
//
// Checked: the owner is never offered a device it holds, never loses one it does not hold,
// and after the repair holds exactly the devices of the real tree; the tree itself is the
// first walk's again.
//
// Threads: the looper's thread is made with the looper (at the first input, and again at each
// rebuild) and ended by take_down (at a rebuild, and at exit before the temporary root goes);
// nothing changes on disk meanwhile, so it is handed no notice of its own. The fuzzer's thread
// calls MessageReceived with the looper locked, so the owner's callbacks always run under that
// lock, as they do in the add-on.
#include <AppDefs.h>
#include <Device.h>
#include <Message.h>
#include <NodeMonitor.h>
#include <PathMap.h>
#include <Roster.h>
#include <WatchItem.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"

namespace {

const char kValidDevice[] = "N: fuzz tablet\nI: 3 056a 0010\nS: 1 WACOM\n";
const char kInvalidDevice[] = "I: 3 056a\n";

// One entry of the real tree under the USB root.
struct RealEntry {
	std::string relative; // below the root, "" for the root itself
	std::string name;
	bool directory;
	ino_t node;
	ino_t parent; // the node of the directory that holds it
	int depth;
};

// The owner: refuses the devices whose location ends in /2, accepts the others. Its callbacks
// run with the looper locked (on the fuzzer's thread or the looper's), so its state needs no
// lock of its own.
bool gTrace = false;

class CheckingRoster : public USBRoster {
public:
	status_t DeviceAdded(USBDevice* device) override
	{
		FUZZ_CHECK(device != nullptr);
		FUZZ_CHECK(fHeld.count(device) == 0);
		const char* location = device->Location();
		FUZZ_CHECK(location != nullptr);
		size_t length = strlen(location);
		bool refused = length >= 2 && strcmp(location + length - 2, "/2") == 0;
		if (gTrace)
			fprintf(stderr, "%s %s\n", refused ? "refused" : "added", location);
		if (refused)
			return B_ERROR;
		fHeld.insert(device);
		return B_OK;
	}

	void DeviceRemoved(USBDevice* device) override
	{
		if (gTrace)
			fprintf(stderr, "removed %s\n", device->Location());
		FUZZ_CHECK(fHeld.erase(device) == 1);
	}

	std::set<USBDevice*> fHeld;
};

std::string gRoot;
dev_t gDevice = 0;
std::vector<RealEntry> gEntries;
std::vector<std::string> gNames;
std::vector<std::string> gSignature;
size_t gAccepted = 0;
CheckingRoster* gRoster = nullptr;
USBRosterLooper* gLooper = nullptr;

void make_directory(const std::string& relative)
{
	std::string path = gRoot + "/" + relative;
	if (mkdir(path.c_str(), 0755) != 0) {
		perror(path.c_str());
		abort();
	}
}

void make_file(const std::string& relative, const char* content)
{
	std::ofstream(gRoot + "/" + relative) << content;
}

void add_entry(const std::string& relative)
{
	struct stat st;
	if (lstat((gRoot + "/" + relative).c_str(), &st) != 0) {
		perror(relative.c_str());
		abort();
	}
	RealEntry entry;
	entry.relative = relative;
	size_t slash = relative.rfind('/');
	entry.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
	entry.directory = S_ISDIR(st.st_mode);
	entry.node = st.st_ino;
	entry.depth = (int)std::count(relative.begin(), relative.end(), '/') + (relative.empty() ? 0 : 1);
	entry.parent = 0;
	if (!relative.empty()) {
		std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
		for (const RealEntry& other : gEntries) {
			if (other.relative == parent)
				entry.parent = other.node;
		}
	}
	gEntries.push_back(entry);
}

// Paths with their kind, in a stable order: the shape of a tree that can be compared.
void describe(const WatchItem* item, const std::string& path, std::vector<std::string>* out)
{
	for (; item != nullptr; item = item->next) {
		std::string itemPath = path + "/" + item->name;
		const char* kind = item->device == DIRECTORY ? "dir" : item->device == nullptr ? "none" : "device";
		out->push_back(itemPath + " " + kind + " " + std::to_string(item->node));
		if (item->device == DIRECTORY)
			describe(item->children, itemPath, out);
	}
}

std::vector<std::string> signature()
{
	std::vector<std::string> out;
	if (gLooper->Root() != nullptr) {
		out.push_back(std::string("root ") + std::to_string(gLooper->Root()->node));
		describe(gLooper->Root()->children, "", &out);
	}
	std::sort(out.begin(), out.end());
	return out;
}

void take_down()
{
	gLooper->Lock();
	gLooper->DestroyItem(gLooper->Root());
	gLooper->Quit();
	gLooper = nullptr;
}

// At exit: the looper goes first (no notice of the removal below reaches it), then the folder.
void clean_up()
{
	if (gLooper != nullptr)
		take_down();
	std::error_code error;
	std::filesystem::remove_all(gRoot, error);
}

// The roots of fuzzer processes that ended without their clean-up (killed workers of
// libFuzzer's fork mode): /tmp/wacom-fuzz-roster-<pid>-XXXXXX of a process that is gone.
void remove_stale_roots()
{
	const std::string prefix = "wacom-fuzz-roster-";
	std::error_code error;
	for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
		std::string name = entry.path().filename().string();
		if (name.rfind(prefix, 0) != 0)
			continue;
		pid_t pid = (pid_t)atol(name.c_str() + prefix.size());
		if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
			std::filesystem::remove_all(entry.path(), error);
	}
}

void set_up()
{
	if (gLooper != nullptr)
		return;
	remove_stale_roots();
	std::string pattern = "/tmp/wacom-fuzz-roster-" + std::to_string(getpid()) + "-XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	gRoot = pattern;
	// WACOM_FUZZ_TRACE=1 shows the owner's calls and each notice (for reading a corpus entry).
	gTrace = getenv("WACOM_FUZZ_TRACE") != nullptr;
	platform::set_usb_root(gRoot.c_str());

	for (const char* directory : {"0", "1", "1/2", "1/2/3", "empty"})
		make_directory(directory);
	for (const char* device : {"0/1", "0/10", "0/2", "1/1", "1/2/1", "1/2/3/hub", "unloaded"})
		make_file(device, kValidDevice);
	make_file("0/bad", kInvalidDevice);
	make_file("0/unload", kValidDevice);
	make_file("1/2/unload", kValidDevice);
	gAccepted = 6;

	for (const char* relative : {"", "0", "1", "1/2", "1/2/3", "empty", "0/1", "0/10", "0/2", "1/1", "1/2/1",
	                             "1/2/3/hub", "unloaded", "0/bad", "0/unload", "1/2/unload"})
		add_entry(relative);
	struct stat st;
	stat(gRoot.c_str(), &st);
	gDevice = (dev_t)st.st_dev;

	gNames = {"1",     "2", "10", "3",  "hub",  "bad", "unload",  "unloaded", "0",
	          "empty", "",  ".",  "..", "nope", "1/2", "unload2", "HUB"};

	gRoster = new CheckingRoster;
	gLooper = new USBRosterLooper(gRoster);
	atexit(clean_up);
	gSignature = signature();
	FUZZ_CHECK(gRoster->fHeld.size() == gAccepted);
	// The root, 5 directories, 7 devices and the file that does not open; "unload" never.
	FUZZ_CHECK(gSignature.size() == 1 + 5 + 7 + 1);
}

ino_t pick_node(FuzzInput& input)
{
	uint8 which = input.U8();
	if (which < gEntries.size())
		return gEntries[which].node;
	if (which < 200)
		return (ino_t)(which - gEntries.size());
	return (ino_t)input.U64();
}

ino_t pick_directory(FuzzInput& input)
{
	uint8 which = input.U8();
	std::vector<ino_t> directories;
	for (const RealEntry& entry : gEntries) {
		if (entry.directory)
			directories.push_back(entry.node);
	}
	if (which < directories.size() * 8)
		return directories[which % directories.size()];
	return pick_node(input);
}

std::string pick_name(FuzzInput& input)
{
	uint8 which = input.U8();
	if (which < gNames.size() * 8)
		return gNames[which % gNames.size()];
	return input.String(300);
}

void add_soup_field(BMessage& notice, FuzzInput& input)
{
	static const char* const kFieldNames[] = {"opcode", "device", "directory", "node", "name"};
	uint8 which = input.U8();
	std::string name = which % 6 < 5 ? kFieldNames[which % 6] : input.String(16);
	// 0 to 15: opcodes 0 to 3; 16 to 31: the device; 32 to 47: the known nodes; up to 199 small
	// numbers; from 200 on any 64-bit value.
	int64 number;
	uint8 value = input.U8();
	if (value < 16)
		number = value % 4;
	else if (value < 32)
		number = gDevice;
	else if (value < 32 + gEntries.size())
		number = gEntries[value - 32].node;
	else if (value < 200)
		number = value - 48;
	else
		number = (int64)input.U64();
	switch ((which / 6) % 4) {
	case 0:
		notice.AddInt32(name.c_str(), (int32)number);
		break;
	case 1:
		notice.AddInt64(name.c_str(), number);
		break;
	case 2:
		notice.AddString(name.c_str(), pick_name(input).c_str());
		break;
	case 3:
		notice.AddFloat(name.c_str(), (float)number);
		break;
	}
}

void deliver(BMessage& notice)
{
	if (gTrace) {
		fprintf(stderr, "notice what=0x%08x", (unsigned)notice.what);
		BMessage::Field field;
		for (int32 i = 0; notice.FieldAt(i, &field) == B_OK; i++) {
			fprintf(stderr, " %s=", field.name);
			if (field.type == B_INT32_TYPE)
				fprintf(stderr, "int32:%d", (int)field.int32Value);
			else if (field.type == B_INT64_TYPE)
				fprintf(stderr, "int64:%lld", (long long)field.int64Value);
			else if (field.type == B_STRING_TYPE)
				fprintf(stderr, "string:'%s'", field.stringValue);
			else
				fprintf(stderr, "float:%g", (double)field.floatValue);
		}
		fprintf(stderr, "\n");
	}
	FUZZ_CHECK(gLooper->Lock());
	gLooper->MessageReceived(&notice);
	gLooper->Unlock();
}

std::vector<std::string> locked_signature()
{
	FUZZ_CHECK(gLooper->Lock());
	std::vector<std::string> now = signature();
	gLooper->Unlock();
	return now;
}

void repair()
{
	if (locked_signature() == gSignature) {
		FUZZ_CHECK(gRoster->fHeld.size() == gAccepted);
		return;
	}
	std::vector<RealEntry> byDepth = gEntries;
	std::stable_sort(byDepth.begin(), byDepth.end(),
	                 [](const RealEntry& a, const RealEntry& b) { return a.depth < b.depth; });
	for (const RealEntry& entry : byDepth) {
		if (entry.relative.empty())
			continue;
		BMessage notice(B_NODE_MONITOR);
		notice.AddInt32("opcode", B_ENTRY_CREATED);
		notice.AddInt32("device", gDevice);
		notice.AddInt64("directory", entry.parent);
		notice.AddString("name", entry.name.c_str());
		deliver(notice);
	}
	if (locked_signature() != gSignature) {
		if (gTrace)
			fprintf(stderr, "tree differs after the repair: made again\n");
		take_down();
		FUZZ_CHECK(gRoster->fHeld.empty());
		gLooper = new USBRosterLooper(gRoster);
		FUZZ_CHECK(signature() == gSignature);
	}
	FUZZ_CHECK(gRoster->fHeld.size() == gAccepted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	set_up();
	FuzzInput input(data, size);
	int notices = 0;
	while (!input.Empty() && notices++ < 32) {
		BMessage notice(B_NODE_MONITOR);
		uint8 form = input.U8();
		if (form == 0) {
			notice.AddInt32("opcode", B_ENTRY_CREATED);
			notice.AddInt32("device", gDevice);
			notice.AddInt64("directory", pick_directory(input));
			notice.AddString("name", pick_name(input).c_str());
		} else if (form == 1) {
			notice.AddInt32("opcode", B_ENTRY_REMOVED);
			notice.AddInt32("device", gDevice);
			notice.AddInt64("directory", pick_directory(input));
			notice.AddInt64("node", pick_node(input));
		} else {
			notice.what = input.Bool() ? (uint32)B_NODE_MONITOR : input.U32();
			int fields = input.U8() % 8;
			for (int i = 0; i < fields; i++)
				add_soup_field(notice, input);
		}
		deliver(notice);
	}
	repair();
	return 0;
}
