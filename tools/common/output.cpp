/*
 * Renders a Table or a Record in one of three formats: JSON built from the ordered JSON values,
 * CSV with quoting, or text aligned into columns. Each JSON value becomes display text through
 * text_of for the CSV and table forms, and text_of relies on the helpers in the anonymous
 * namespace for doubles. add_format_flags lets a command's --csv or --json overwrite a Format that
 * the caller owns, and the caller later passes that Format to print.
 */
#include "common/output.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vornctl {
namespace {

// NaN and the infinities are caught before to_chars, so they always read nan, inf or -inf.
std::string text_of_double(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // The shortest round-trip text of any double is well under 32 characters, for example
    // -2.2250738585072014e-308 at 24, so the buffer is never too small.
    char text[32];
    // to_chars with no format argument writes the shortest text that parses back to the same
    // double: 0.1 gives "0.1" and 1e21 gives "1e+21".
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A field is quoted only when it holds a comma, a double quote or a newline, and each quote inside
// is doubled: a"b becomes "a""b", while abc passes unchanged.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

// Writes one CSV line, with commas only between fields; an empty vector writes just the newline.
void print_csv_line(const std::vector<std::string>& fields, std::ostream& out) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out << (i == 0 ? "" : ",") << csv_field(fields[i]);
    }
    out << '\n';
}

}  // namespace

// Strings come out without JSON quotes and booleans as yes or no. Integers, null and objects fall
// through to dump(), so 42 gives "42" and null gives "null".
std::string text_of(const Value& value) {
    if (value.is_number_float()) {
        return text_of_double(value.get<double>());
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "yes" : "no";
    }
    if (value.is_array()) {
        std::string joined;
        for (const Value& item : value) {
            // Nested arrays flatten into the same comma list, so [1,[2,3]] gives "1, 2, 3".
            joined += (joined.empty() ? "" : ", ") + text_of(item);
        }
        return joined;
    }
    return value.dump();
}

// The lambdas capture format by reference, so it must outlive the parse. Passing both flags makes
// CLI11 report a usage error.
void add_format_flags(CLI::App& command, Format& format) {
    CLI::Option* csv = command.add_flag_callback(
        "--csv", [&format] { format = Format::csv; }, "Comma-separated values with a header line");
    CLI::Option* json = command.add_flag_callback(
        "--json", [&format] { format = Format::json; }, "JSON");
    csv->excludes(json);
}

void print(const Table& table, Format format, std::ostream& out) {
    switch (format) {
    // Each row becomes an object keyed by the column names. Values are taken by column index, so a
    // row must hold at least one value per column, and any values beyond the last column are left
    // out. dump(1) indents by one space.
    case Format::json: {
        Value rows = Value::array();
        for (const auto& row : table.rows) {
            Value object = Value::object();
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                object[table.columns[i]] = row[i];
            }
            rows.push_back(std::move(object));
        }
        out << rows.dump(1) << '\n';
        return;
    }
    case Format::csv:
        // The column names form the header line, and the rows follow with each value passed
        // through text_of.
        print_csv_line(table.columns, out);
        for (const auto& row : table.rows) {
            std::vector<std::string> fields;
            std::transform(row.begin(), row.end(), std::back_inserter(fields),
                           [](const Value& value) { return text_of(value); });
            print_csv_line(fields, out);
        }
        return;
    case Format::table: {
        // The header is the first line of cells, so the column widths also take the column names
        // into account.
        std::vector<std::vector<std::string>> cells{table.columns};
        for (const auto& row : table.rows) {
            std::vector<std::string> texts;
            std::transform(row.begin(), row.end(), std::back_inserter(texts),
                           [](const Value& value) { return text_of(value); });
            cells.push_back(std::move(texts));
        }
        std::vector<std::size_t> widths(table.columns.size(), 0);
        for (const auto& line : cells) {
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Each width ends as the longest text in its column, header included.
                widths[i] = std::max(widths[i], line[i].size());
            }
        }
        for (const auto& line : cells) {
            std::string text;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Every cell is right-aligned by padding on its left, with two spaces between
                // columns. A column of width 5 holding "ab" gives "   ab".
                text +=
                    (i == 0 ? "" : "  ") + std::string(widths[i] - line[i].size(), ' ') + line[i];
            }
            out << text << '\n';
        }
        return;
    }
    }
}

// For a Record, JSON is the object itself and CSV is a line of names followed by a line of values.
// The table form writes one line per name.
void print(const Record& record, Format format, std::ostream& out) {
    switch (format) {
    case Format::json:
        out << record.dump(1) << '\n';
        return;
    case Format::csv: {
        std::vector<std::string> names;
        std::vector<std::string> values;
        for (const auto& [name, value] : record.items()) {
            names.push_back(name);
            values.push_back(text_of(value));
        }
        print_csv_line(names, out);
        print_csv_line(values, out);
        return;
    }
    case Format::table: {
        std::size_t width = 0;
        for (const auto& [name, value] : record.items()) {
            width = std::max(width, name.size());
        }
        for (const auto& [name, value] : record.items()) {
            // Values start one space after the longest name's colon. With names "a" and "abc" the
            // width is 3, which gives "a:   v" and "abc: v", so both values begin in the same
            // column.
            out << name << ':' << std::string(width - name.size() + 1, ' ') << text_of(value)
                << '\n';
        }
        return;
    }
    }
}

}  // namespace vornctl
