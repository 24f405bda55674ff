#include "engine/selection/exclusion_rules.h"

#include "engine/selection/list_files.h"
#include "engine/selection/path_set.h"
#include "engine/selection/wildcard.h"

namespace nimbal {
namespace {

// Lines of a list file up to its first empty line; nothing when missing.
std::vector<std::string> ReadRuleLines(const std::string& path) {
  std::vector<std::string> lines;
  LineReader reader;
  if (!reader.Open(path)) return lines;
  std::string line;
  while (reader.Next(&line) == LineReader::Status::kLine && !line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

bool IsWildcardPattern(std::string_view pattern) {
  return pattern.find_first_of("?*") != std::string_view::npos;
}

// Plain pattern test: in upper case, the pattern occurs in the subject after
// its first character, or equals it. An empty entry (a line that held only
// its flag) would occur everywhere; it excludes nothing.
bool PlainPatternHolds(std::string_view subject, std::string_view pattern) {
  if (pattern.empty()) return false;
  std::string s = ToUpperAscii(subject);
  std::string p = ToUpperAscii(pattern);
  return s == p || (s.size() > 1 && s.find(p, 1) != std::string::npos);
}

bool StartsWithUpper(std::string_view subject, std::string_view prefix) {
  if (prefix.size() > subject.size()) return false;
  return ToUpperAscii(subject.substr(0, prefix.size())) == ToUpperAscii(prefix);
}

// The text after the last "\" (all of it when there is none or it ends there).
std::string_view AfterLastSeparator(std::string_view text) {
  size_t at = text.rfind('\\');
  if (at == std::string_view::npos || at + 1 == text.size()) return text;
  return text.substr(at + 1);
}

// Drops everything up to the first "\" when the text has one and the pattern
// has none, so that a pattern without a drive compares against the rest.
std::string_view DropLeadingComponent(std::string_view text, std::string_view pattern) {
  size_t at = text.find('\\');
  if (at == std::string_view::npos || pattern.find('\\') != std::string_view::npos) return text;
  return text.substr(at + 1);
}

bool PrefixRulesHold(std::string_view subject, const ExclusionRules& rules) {
  for (const std::string& prefix : rules.prefixes) {
    if (StartsWithUpper(subject, prefix)) return true;
  }
  return false;
}

bool FolderExcluded(std::string_view path, std::string_view name, const ExclusionRules& rules,
                    bool use_full_path) {
  std::string_view subject = use_full_path ? path : name;
  for (const std::string& pattern : rules.folder_patterns) {
    if (!IsWildcardPattern(pattern)) {
      if (PlainPatternHolds(DropLeadingComponent(subject, pattern), pattern)) return true;
    } else {
      std::string_view last = DropLeadingComponent(AfterLastSeparator(name), pattern);
      if (MatchWildcard(last, pattern)) return true;
    }
  }
  return PrefixRulesHold(subject, rules);
}

bool FileExcluded(std::string_view path, std::string_view name, const ExclusionRules& rules,
                  bool use_full_path) {
  std::string_view subject = use_full_path ? path : name;
  for (const std::string& pattern : rules.file_patterns) {
    if (!IsWildcardPattern(pattern)) {
      if (PlainPatternHolds(subject, pattern)) return true;
    } else if (MatchWildcard(AfterLastSeparator(subject), pattern)) {
      return true;
    }
  }
  for (const std::string& exact : rules.file_paths) {
    if (exact == path) return true;
  }
  return PrefixRulesHold(subject, rules);
}

}  // namespace

std::vector<std::string> EnabledEntries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.empty() || line.back() != '1') continue;
    out.push_back(line.size() >= 2 ? line.substr(0, line.size() - 2) : std::string());
  }
  return out;
}

ExclusionRules LoadExclusionRules(const std::string& account_folder) {
  ExclusionRules rules;
  rules.prefixes = ReadRuleLines(account_folder + "atbkupExcludelist.txt");
  rules.file_paths = EnabledEntries(ReadRuleLines(account_folder + "atbkupExcludeFilePath.txt"));
  rules.folder_patterns = EnabledEntries(ReadRuleLines(account_folder + "atbkupExcludeFolder.txt"));
  rules.file_patterns = EnabledEntries(ReadRuleLines(account_folder + "atbkupExcludeFile.txt"));
  return rules;
}

bool IsExcluded(std::string_view path, std::string_view name, const ExclusionRules& rules,
                ItemKind kind, bool use_full_path) {
  if (rules.empty()) return false;
  return kind == ItemKind::kFolder ? FolderExcluded(path, name, rules, use_full_path)
                                   : FileExcluded(path, name, rules, use_full_path);
}

}  // namespace nimbal
