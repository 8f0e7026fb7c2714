// SPDX-License-Identifier: MIT
// Reading the records the report_entry fixture writes.
#include "report.h"

// Splits a report at its NULs, and each record at its first '=', so "a=b=c" gives "a" and "b=c";
// lookups then scan the records in order. Repeated keys are kept.
Report parse_report(const std::string &out)
{
	Report report;
	size_t at = 0;
	while (at < out.size()) {
		size_t end = out.find('\0', at);
		if (end == std::string::npos)
			end = out.size();
		std::string record = out.substr(at, end - at);
		size_t eq = record.find('=');
		if (eq == std::string::npos)
			report.emplace_back(record, "");
		else
			report.emplace_back(record.substr(0, eq), record.substr(eq + 1));
		at = end + 1;
	}
	return report;
}

std::vector<std::string> report_values(const Report &report, const std::string &key)
{
	std::vector<std::string> values;
	for (const auto &record : report)
		if (record.first == key)
			values.push_back(record.second);
	return values;
}

std::string report_value(const Report &report, const std::string &key)
{
	std::vector<std::string> values = report_values(report, key);
	// A missing key gives "<0 values>" and one seen twice "<2 values>", so a comparison fails
	// showing the count.
	return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}
