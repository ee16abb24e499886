// Output formats: an aligned table for people, CSV and JSON for programs.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace vornctl {

enum class Format { table, csv, json };

using Value = nlohmann::ordered_json;

// Rows of values under named columns; JSON: an array of objects.
struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

// One set of named values; as a table, one "name  value" line each; JSON: an object.
using Record = nlohmann::ordered_json;

// Adds --csv and --json, which exclude each other.
void add_format_flags(CLI::App& command, Format& format);

void print(const Table& table, Format format, std::ostream& out);
void print(const Record& record, Format format, std::ostream& out);

// A number as people read it back exactly: the shortest text that gives the
// same double.
std::string text_of(const Value& value);

}  // namespace vornctl
