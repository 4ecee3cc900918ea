/*
 * Runs an external Python script and turns its line-by-line JSON output into model rows or
 * expected messages. Both public queries first check that an interpreter is configured, then go
 * through run_model for the text and json_lines for the parsed lines. A missing interpreter gives
 * an empty result without a test failure, while a failed run gives an empty result and a recorded
 * one.
 */
#include "ReferenceModel.h"

#include <AppDefs.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

// The path is joined by literal concatenation, so WACOM_SOURCE_DIR must be defined as a string
// literal.
const char kModelScript[] = WACOM_SOURCE_DIR "/tools/model/tablet_model.py";

// The model's standard output for the arguments; false (with a gtest failure) when it fails.
bool run_model(const std::string& arguments, std::string* output)
{
	// The interpreter and script paths are quoted for the shell and so must not contain a single
	// quote. The arguments go in as they are, so callers quote their own paths.
	std::string command = std::string("'") + WACOM_PYTHON + "' '" + kModelScript + "' " + arguments;
	FILE* pipe = popen(command.c_str(), "r");
	if (pipe == nullptr) {
		ADD_FAILURE() << "cannot run " << command;
		return false;
	}
	char buffer[4096];
	size_t count;
	// Reads to the end of the output before pclose collects the exit status; on failure, output
	// may already hold partial text.
	while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		output->append(buffer, count);
	int status = pclose(pipe);
	// WEXITSTATUS is meaningful only after a normal exit, so WIFEXITED is tested before it.
	if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		ADD_FAILURE() << command << " failed (status " << status << ")";
		return false;
	}
	return true;
}

std::vector<nlohmann::json> json_lines(const std::string& text)
{
	std::vector<nlohmann::json> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		// Empty lines are skipped, and a last line without a newline still counts: "a\n\nb" gives
		// the pieces "a" and "b". Text that is not valid JSON makes parse throw.
		if (end > start)
			lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
		start = end + 1;
	}
	return lines;
}

uint32 what_code(const std::string& name)
{
	if (name == "B_MOUSE_DOWN")
		return B_MOUSE_DOWN;
	if (name == "B_MOUSE_UP")
		return B_MOUSE_UP;
	if (name == "B_MOUSE_MOVED")
		return B_MOUSE_MOVED;
	if (name == "B_MOUSE_WHEEL_CHANGED")
		return B_MOUSE_WHEEL_CHANGED;
	// The failure is recorded without stopping, and 0 stands in as the code so that the remaining
	// lines are still converted.
	ADD_FAILURE() << "the model sent an unknown message " << name;
	return 0;
}

} // namespace

bool reference_model_available()
{
	return WACOM_PYTHON[0] != '\0';
}

std::vector<ReferenceModelRow> reference_models()
{
	std::vector<ReferenceModelRow> rows;
	std::string output;
	if (!reference_model_available() || !run_model("--models", &output))
		return rows;
	for (const nlohmann::json& line : json_lines(output)) {
		// The model's floats are float32 values held in doubles: converting them is exact.
		rows.push_back({line["product"].get<uint16>(), line["name"].get<std::string>(),
		                (float)line["maxX"].get<double>(), (float)line["maxY"].get<double>(),
		                line["family"].get<uint32>(), line["length"].get<int32>(),
		                (float)line["jitterX"].get<double>(), (float)line["jitterY"].get<double>()});
	}
	return rows;
}

const ReferenceModelRow* find_reference_model(const std::vector<ReferenceModelRow>& rows, uint16 product)
{
	// The result points into rows, so it is valid only while that vector lives unchanged. If a
	// product occurs twice, the first row wins.
	for (const ReferenceModelRow& row : rows) {
		if (row.product == product)
			return &row;
	}
	return nullptr;
}

std::vector<ExpectedMessage> reference_messages(const std::string& deviceFile, bigtime_t clickSpeed)
{
	std::vector<ExpectedMessage> messages;
	if (!reference_model_available())
		return messages;
	TempDir temp("reference-model");
	if (!temp.WriteFile("device.vusb", deviceFile)) {
		ADD_FAILURE() << "cannot write the device file for the model";
		return messages;
	}
	std::string output;
	if (!run_model("'" + temp.Child("device.vusb") + "' " + std::to_string(clickSpeed), &output))
		return messages;
	for (const nlohmann::json& line : json_lines(output)) {
		ExpectedMessage message{what_code(line["what"].get<std::string>()), {}};
		// Each field is an array of name, type and value, and their order is kept because
		// message_matches compares by position.
		for (const nlohmann::json& field : line["fields"]) {
			std::string name = field[0].get<std::string>();
			std::string type = field[1].get<std::string>();
			if (type == "int32")
				message.fields.push_back(ExpectedField::Int32(name.c_str(), field[2].get<int32>()));
			else if (type == "int64")
				message.fields.push_back(ExpectedField::Int64(name.c_str(), field[2].get<int64>()));
			else if (type == "float")
				message.fields.push_back(ExpectedField::Float(name.c_str(), (float)field[2].get<double>()));
			else
				ADD_FAILURE() << "the model sent a field of type " << type;
		}
		messages.push_back(message);
	}
	return messages;
}
