// The text of the documents as a reader sees it: roff lines of the manual pages as printed,
// Markdown table rows as cells. Shared by the tests that hold the documents to the program.
#pragma once

#include <string>
#include <vector>

namespace doc_text {

/// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

/// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

/// `text` with each run of white space one space, none at either end.
std::string collapse_spaces(const std::string& text);

/// The text a reader sees of one line of roff text: font changes and zero-width escapes go,
/// the character escapes that this project's pages use become their characters.
std::string roff_text(const std::string& line);

/// The arguments of a macro line (what follows the macro's name), with roff's double quotes.
std::vector<std::string> macro_arguments(const std::string& rest);

/// The text of one input line: a text line as it is, a font macro's arguments as printed
/// (joined by spaces for .B and .I, run together for the alternating ones), anything else
/// nothing.
std::string man_line_text(const std::string& line);

/// The parts of one input line that are set in bold, each as printed: the arguments of .B,
/// the bold ones of the alternating macros (.BR, .RB, .BI, .IB), nothing for any other line.
std::vector<std::string> man_bold_text(const std::string& line);

/// True for a macro line that ends a paragraph (.TP, .PP, .SH, ...).
bool ends_paragraph(const std::string& line);

/// The cells of a Markdown table row, without backticks and with spaces collapsed; empty for
/// a line that is not a table row.
std::vector<std::string> table_cells(const std::string& line);

}  // namespace doc_text
