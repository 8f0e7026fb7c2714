// SPDX-License-Identifier: MIT
// Reading the records the report_entry fixture writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The records written by the report_entry fixture, in order.
using Report = std::vector<std::pair<std::string, std::string>>;
Report parse_report(const std::string &out);
std::vector<std::string> report_values(const Report &report, const std::string &key);
std::string report_value(const Report &report, const std::string &key);
