#pragma once
// The UI engine's licence registry: the licences of the libraries the app is built with, as entries naming their
// packages and holding paragraphs. The stand-in reads them from the machine-readable copyright files Debian ships
// with each package (/usr/share/doc/<package>/copyright): one entry per licence a package's files are under.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::platform::ui_engine {

struct LicenseParagraph {
  std::string text;
  int indent = 0;  // -1: a centred paragraph
};

struct LicenseEntry {
  std::vector<std::string> packages;
  std::vector<LicenseParagraph> paragraphs;
};

// One "License:" of a copyright file: its short name and, when the file gives it, its text.
struct CopyrightLicense {
  std::string name;
  std::string text;
};

// A machine-readable copyright file: the licences of its Files paragraphs in the order they first appear, with the
// text of each (from the paragraph itself or from a stand-alone License paragraph of that name).
struct CopyrightFile {
  std::vector<CopyrightLicense> licenses;
};

enum class LicenseError { not_machine_readable, unreadable };
struct LicenseFailure {
  LicenseError error;
  std::string message;
};

// Decodes the text of a copyright file. Fails on a file that is not in the machine-readable format (no "Format:"
// field in its first paragraph).
velmora::Result<CopyrightFile, LicenseFailure> parse_debian_copyright(std::string_view text);

// The Debian packages the app links (the UI toolkit and the libraries beside it).
const std::vector<std::string>& app_packages();

// The registry for `packages`, read under `doc_root`. A package without a readable machine-readable file is left
// out; the registry fails only when no package gave an entry.
velmora::Result<std::vector<LicenseEntry>, LicenseFailure> read_license_registry(
    const std::vector<std::string>& packages, const std::filesystem::path& doc_root = "/usr/share/doc");

}  // namespace velmora::platform::ui_engine
