// Results of the benchmark programs that time whole scenarios (LiveLatency, Discovery) in
// Google Benchmark's JSON layout, so that the tools that compare two Google Benchmark runs
// compare these too: one entry per figure, its value as both real_time and cpu_time in the
// entry's time_unit, with extra numbers as counters beside it.
#pragma once

#include <unistd.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace bench {

// The median of a figure's rounds (the mean of the middle two for an even number; 0 for none).
inline double median_of(std::vector<double> values)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	size_t half = values.size() / 2;
	return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

struct Figure {
	std::string name; // "LiveLatency/written_p99/tablets:4"
	double value;
	std::string unit; // "ns", "us", "ms" or "s"
	std::vector<std::pair<std::string, double>> counters;
};

inline std::string json_quoted(const std::string& text)
{
	std::string out = "\"";
	for (char c : text) {
		if (c == '"' || c == '\\')
			out += '\\';
		if (static_cast<unsigned char>(c) >= 0x20)
			out += c;
	}
	return out + "\"";
}

// Writes the figures to path (beside it first, then renamed into place); false when it
// cannot.
inline bool write_figures(const std::string& path, const std::string& executable,
                          const std::vector<Figure>& figures)
{
	std::string temporary = path + ".tmp";
	FILE* out = fopen(temporary.c_str(), "w");
	if (out == nullptr)
		return false;
	char date[64];
	time_t now = time(nullptr);
	struct tm local {};
	localtime_r(&now, &local);
	strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S%z", &local);
	utsname system{};
	uname(&system);
	double load[3] = {0, 0, 0};
	getloadavg(load, 3);
	fprintf(out,
	        "{\n  \"context\": {\n    \"date\": %s,\n    \"host_name\": %s,\n    \"executable\": %s,\n"
	        "    \"num_cpus\": %ld,\n    \"kernel\": %s,\n    \"load_avg\": [%g, %g, %g],\n"
	        "    \"library_build_type\": \"release\"\n  },\n  \"benchmarks\": [",
	        json_quoted(date).c_str(), json_quoted(system.nodename).c_str(), json_quoted(executable).c_str(),
	        sysconf(_SC_NPROCESSORS_ONLN),
	        json_quoted(std::string(system.sysname) + " " + system.release).c_str(), load[0], load[1],
	        load[2]);
	for (size_t i = 0; i < figures.size(); i++) {
		const Figure& f = figures[i];
		fprintf(
		    out,
		    "%s\n    {\n      \"name\": %s,\n      \"run_name\": %s,\n      \"run_type\": \"iteration\",\n"
		    "      \"repetitions\": 1,\n      \"repetition_index\": 0,\n      \"threads\": 1,\n"
		    "      \"iterations\": 1,\n      \"real_time\": %.6g,\n      \"cpu_time\": %.6g,\n"
		    "      \"time_unit\": %s",
		    i > 0 ? "," : "", json_quoted(f.name).c_str(), json_quoted(f.name).c_str(), f.value, f.value,
		    json_quoted(f.unit).c_str());
		for (const auto& [key, value] : f.counters)
			fprintf(out, ",\n      %s: %.6g", json_quoted(key).c_str(), value);
		fprintf(out, "\n    }");
	}
	fprintf(out, "\n  ]\n}\n");
	if (fclose(out) != 0) {
		unlink(temporary.c_str());
		return false;
	}
	return rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace bench
