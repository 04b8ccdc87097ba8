#include "velmora/platform/ui_engine/license_registry.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora::platform::ui_engine {
namespace {

struct Field {
  std::string name;
  std::string first;               // the text on the field's own line
  std::vector<std::string> lines;  // the continuation lines, unfolded
};
using Paragraph = std::vector<Field>;

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Paragraphs are separated by blank lines; a line starting with a space or tab continues the field above it (a
// lone "." stands for an empty line); a "#" line is a comment.
std::vector<Paragraph> paragraphs_of(std::string_view text) {
  std::vector<Paragraph> out;
  Paragraph current;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Files with CRLF line ends would otherwise keep the carriage return in continuation lines,
    // which are stored untrimmed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) {
      // Further blank lines find current empty, so they add no empty paragraphs.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else if (line.front() == '#') {
      // comment
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (current.empty()) continue;  // a continuation with no field to continue
      // Only the first character goes; deeper indentation stays for paragraphs_of_text to measure.
      // A line with three leading spaces keeps two, which is level 1 there.
      const std::string rest(line.substr(1));
      current.back().lines.push_back(trim(rest) == "." ? std::string() : rest);
    } else {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // not a field: skipped as the format's readers do
      current.push_back(Field{trim(line.substr(0, colon)), trim(line.substr(colon + 1)), {}});
    }
    if (end == text.size()) break;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Compares names without regard to case and returns the first match, or null. The pointer refers
// into p and is valid only while p is unchanged.
const Field* field(const Paragraph& p, std::string_view name) {
  for (const Field& f : p) {
    if (f.name.size() == name.size() &&
        std::equal(f.name.begin(), f.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &f;
    }
  }
  return nullptr;
}

// Joins the continuation lines only; the text on the field's own line, the license name for a
// License field, is left out. Lines "A", "" and "B" give "A", an empty line and "B", while empty
// lines at the start vanish.
std::string body_of(const Field& f) {
  std::string text;
  for (const std::string& line : f.lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// The text's paragraphs: split at empty lines, each paragraph's lines joined; a paragraph indented as a whole
// keeps its indent level (two spaces a level), a paragraph of centred lines (much indented) is centred.
std::vector<LicenseParagraph> paragraphs_of_text(const std::string& text) {
  std::vector<LicenseParagraph> out;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  auto flush = [&] {
    if (lines.empty()) return;
    std::size_t indent = std::string::npos;
    std::string joined;
    for (const std::string& l : lines) {
      // The least indented line sets the paragraph's indent. Blank lines never get here, so a
      // position is found for each line.
      indent = std::min(indent, l.find_first_not_of(' '));
      if (!joined.empty()) joined += ' ';
      joined += trim(l);
    }
    // Four spaces give level 2 and three give level 1; ten or more give -1, the mark for centred
    // text.
    const int level = indent >= 10 ? -1 : static_cast<int>(indent / 2);
    out.push_back(LicenseParagraph{std::move(joined), level});
    lines.clear();
  };
  while (std::getline(in, line)) {
    if (blank(line)) {
      flush();
    } else {
      lines.push_back(line);
    }
  }
  // The last paragraph has no blank line after it to flush it.
  flush();
  return out;
}

}  // namespace

velmora::Result<CopyrightFile, LicenseFailure> parse_debian_copyright(std::string_view text) {
  const std::vector<Paragraph> paragraphs = paragraphs_of(text);
  if (paragraphs.empty() || field(paragraphs.front(), "Format") == nullptr) {
    return velmora::err(LicenseFailure{LicenseError::not_machine_readable, "not a machine-readable copyright file"});
  }
  CopyrightFile file;
  std::map<std::string, std::string> standalone;
  // Starts at 1 because the first paragraph is the header, recognised by its Format field; a
  // License field there is not collected.
  for (std::size_t i = 1; i < paragraphs.size(); ++i) {
    const Paragraph& p = paragraphs[i];
    const Field* license = field(p, "License");
    if (license == nullptr) continue;
    if (field(p, "Files") == nullptr) {
      // A paragraph without Files only supplies the text of a license named elsewhere. The first
      // one for a name is kept, as emplace does not overwrite.
      standalone.emplace(license->first, body_of(*license));
      continue;
    }
    // A license used by several Files paragraphs is listed once, at its first place; a later
    // paragraph only fills in a text that is still empty.
    auto known = std::find_if(file.licenses.begin(), file.licenses.end(),
                              [&](const CopyrightLicense& l) { return l.name == license->first; });
    if (known == file.licenses.end()) {
      file.licenses.push_back(CopyrightLicense{license->first, body_of(*license)});
    } else if (known->text.empty()) {
      known->text = body_of(*license);
    }
  }
  // Runs after the loop because a standalone text may follow the paragraphs that name it. Text
  // given with the files takes precedence, names must match exactly, and a license without a match
  // keeps an empty text.
  for (CopyrightLicense& l : file.licenses) {
    if (!l.text.empty()) continue;
    if (auto it = standalone.find(l.name); it != standalone.end()) l.text = it->second;
  }
  return file;
}

const std::vector<std::string>& app_packages() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> packages{
      "libqt6core6",     "libqt6gui6",   "libqt6widgets6",   "libqt6svg6", "libqt6dbus6",
      "libqt6network6",  "libqrencode4", "libzxcvbn0",       "libsodium23", "nlohmann-json3-dev",
      "libxcb1",         "libx11-6",
  };
  return packages;
}

velmora::Result<std::vector<LicenseEntry>, LicenseFailure> read_license_registry(
    const std::vector<std::string>& packages, const std::filesystem::path& doc_root) {
  std::vector<LicenseEntry> entries;
  for (const std::string& package : packages) {
    std::ifstream in(doc_root / package / "copyright", std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    auto file = parse_debian_copyright(text.str());
    if (!file) continue;
    for (const CopyrightLicense& license : file->licenses) {
      LicenseEntry entry;
      entry.packages = {package};
      // The license name leads the entry as a centred heading. Entries are made per package, so
      // two packages under the same license give two entries.
      entry.paragraphs.push_back(LicenseParagraph{license.name, -1});
      for (LicenseParagraph& p : paragraphs_of_text(license.text)) entry.paragraphs.push_back(std::move(p));
      entries.push_back(std::move(entry));
    }
  }
  // An empty package list ends here too.
  if (entries.empty()) {
    return velmora::err(LicenseFailure{LicenseError::unreadable, "no package has a readable copyright file"});
  }
  return entries;
}

}  // namespace velmora::platform::ui_engine
