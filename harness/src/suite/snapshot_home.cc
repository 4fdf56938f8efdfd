/*
 * Compares what a run changed in the home with a snapshot's home section, and writes such a
 * section anew. parse_home_section turns the section's text into patterns, and views_of turns the
 * run's changes into redacted views. compare_home and append_home join the two with pair_up, then
 * report the differences or write the entries. pair_up goes through both lists once from front to
 * back, so both have to be in path order. Views and pairs point into the run and the pattern
 * vector, which must stay alive and unchanged while they are in use.
 */
#include "suite/snapshot_home.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "suite/snapshot_json.h"
#include "suite/snapshot_match.h"
#include "suite/snapshot_redaction.h"

namespace live::snap {
namespace {

// An entry line has kIndent's two spaces and its facts have four.
constexpr std::string_view kFactIndent = "    ";
// append_indented puts kFactIndent before lines that already have kIndent: 4 + 2 = 6. The three
// indents have to change together, or written content is not read back as content.
constexpr std::string_view kContentIndent = "      ";
// Written by append_entry and demanded by parse_fact, so with another name the "content <n> bytes"
// lines of existing snapshots are refused.
constexpr std::string_view kHashName = "fnv1a64";
/// How far past an entry the pairing looks for the path it matches, when
/// the next one does not: far enough for a few created or removed files
/// between two that match, and linear in the entries.
constexpr std::size_t kPairingLookahead = 16;

/// A change of the run as its entry writes it: redacted, and only what
/// changed.
struct EntryView {
  // Refers to a string literal set in view_of.
  std::string_view verb;
  EntryType type = EntryType::other;
  std::string path;
  std::optional<EntryType> was;
  std::optional<std::uint32_t> mode;
  // Set only together with mode, and only when the type stayed the same.
  std::optional<std::uint32_t> mode_was;
  std::optional<std::string> target;
  ContentForm content = ContentForm::none;
  std::string_view bytes;      ///< text and JSON: the file's bytes
  // Set exactly when content is ContentForm::json. content_matches and append_entry dereference it
  // without a further check.
  std::optional<Json> answer;  ///< JSON: the bytes read and redacted
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
};

// Picks the first form that fits: bytes, empty, json, then text. Size and hash are filled in for
// each of them, but only the bytes form writes and compares them.
void set_content(EntryView& view, const TreeEntry& entry, const SnapshotRun& run) {
  // Without kept content, or with a NUL byte in it, there are no lines to show, so size and hash
  // stand for the file.
  const bool binary = !entry.content || entry.content->find('\0') != std::string::npos;
  view.size = entry.size;
  view.hash = entry.hash;
  if (binary) {
    view.content = ContentForm::bytes;
    return;
  }
  view.bytes = *entry.content;
  if (view.bytes.empty()) {
    view.content = ContentForm::empty;
    return;
  }
  // Like the streams: one JSON object or array is held as JSON, unless it
  // holds what would read as a wildcard.
  view.answer = redacted_answer(view.bytes, run);
  // Written as JSON, a string "[..]" from the file itself would be read back as a wildcard and
  // match other values. As text the line can be escaped.
  if (view.answer && has_wildcards(*view.answer)) view.answer.reset();
  view.content = view.answer ? ContentForm::json : ContentForm::text;
}

// Needs at least one of before and after: without after, before is dereferenced unchecked.
EntryView view_of(const TreeChange& change, const SnapshotRun& run) {
  EntryView view;
  view.path = change.path;
  redact(view.path, run);
  // A removal carries only its type and path. Mode, target and content stay unset, so facts_match
  // accepts only an entry that lists none of them.
  if (!change.after) {
    view.verb = "removed";
    view.type = change.before->type;
    return view;
  }
  const TreeEntry& now = *change.after;
  const TreeEntry* then = change.before ? &*change.before : nullptr;
  view.verb = then != nullptr ? "changed" : "created";
  view.type = now.type;
  // A new entry, or one of a new type, is written whole.
  const bool whole = then == nullptr || then->type != now.type;
  // A file replaced by a link becomes "changed link" with was = file and the whole new target, and
  // no mode.
  if (then != nullptr && whole) view.was = then->type;
  // A link's own permission bits mean nothing on most systems.
  if (now.type != EntryType::link && (whole || then->mode != now.mode)) {
    view.mode = now.mode;
    // From 644 to 755 gives mode 755 and mode_was 644. A new entry or a new type has no comparable
    // old mode, so mode_was stays empty.
    if (!whole) view.mode_was = then->mode;
  }
  // The targets are compared as they are on disk and redacted afterwards, so a change that
  // redaction hides is still listed.
  if (now.type == EntryType::link && (whole || then->target != now.target)) {
    view.target = now.target;
    redact(*view.target, run);
  }
  // When only the mode changed, content stays ContentForm::none and the entry says nothing about
  // it.
  if (now.type == EntryType::file &&
      (whole || then->size != now.size || then->hash != now.hash || then->content != now.content)) {
    set_content(view, now, run);
  }
  return view;
}

// Gives an empty list both for an unchanged home and for a run without home_changes. compare_home
// and append_home test run.home_changes first to tell these apart.
std::vector<EntryView> views_of(const SnapshotRun& run) {
  std::vector<EntryView> views;
  if (!run.home_changes) return views;
  for (const TreeChange& change : *run.home_changes) views.push_back(view_of(change, run));
  return views;
}

// Pads to three digits: 0 becomes "000", while a mode with a fourth digit such as 4755 keeps it.
std::string octal(std::uint32_t mode) { return fmt::format("{:03o}", mode); }

/// What an entry says happened, for a failure: "created (file, mode 644)".
struct Said {
  // Borrowed from the view or the pattern entry, so a Said must not outlive the one it was made
  // from.
  std::string_view verb;
  EntryType type;
  std::optional<EntryType> was;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mode_was;
  // Already encoded, so describe adds it to the message as it is.
  std::optional<std::string> target;
  ContentForm content;
};

// Created and removed entries give their type and facts in parentheses. A changed one gives a
// plain list, such as "mode changed from 644 to 755, content changed".
std::string describe(const Said& said) {
  std::vector<std::string> facts;
  if (said.verb != "changed") {
    facts.emplace_back(type_name(said.type));
    if (said.mode) facts.push_back("mode " + octal(*said.mode));
    if (said.target) facts.push_back("target " + *said.target);
    return fmt::format("{} ({})", said.verb, fmt::join(facts, ", "));
  }
  if (said.was) facts.push_back(fmt::format("type changed from {} to {}", type_name(*said.was), type_name(said.type)));
  if (said.mode && said.mode_was) {
    facts.push_back(fmt::format("mode changed from {} to {}", octal(*said.mode_was), octal(*said.mode)));
  } else if (said.mode) {
    // A change of type brings a mode without an old one.
    facts.push_back("mode " + octal(*said.mode));
  }
  if (said.target) facts.push_back("target changed to " + *said.target);
  if (said.content != ContentForm::none) facts.emplace_back("content changed");
  return fmt::format("{}", fmt::join(facts, ", "));
}

Said said_by(const EntryView& view) {
  std::optional<std::string> target;
  if (view.target) target = encode(Line{*view.target, false});
  return {view.verb, view.type, view.was, view.mode, view.mode_was, target, view.content};
}

// The pattern's target is encoded from its PatternLine, so its wildcards show up in the message.
Said said_by(const HomeEntryPattern& entry) {
  std::optional<std::string> target;
  if (entry.target) target = encode(*entry.target);
  return {entry.verb, entry.type, entry.was, entry.mode, entry.mode_was, target, entry.content};
}

/// A path as a failure shows it: as the section writes it.
std::string shown(std::string_view path) { return encode(Line{path, false}); }

// A path with a wildcard can match several changes, but pair_up uses each entry for one of them
// only.
bool path_matches(const HomeEntryPattern& entry, const EntryView& view) {
  return line_matches(entry.path, Line{view.path, false});
}

/// Whether everything but the content agrees.
bool facts_match(const HomeEntryPattern& entry, const EntryView& view) {
  // The content form is compared here too. content_matches relies on that: it switches on the
  // entry's form and then reads the view's fields for the same form.
  if (entry.verb != view.verb || entry.type != view.type || entry.was != view.was || entry.mode != view.mode ||
      entry.mode_was != view.mode_was || entry.content != view.content ||
      entry.target.has_value() != view.target.has_value()) {
    return false;
  }
  // Both or neither have a target at this point, so the view's is set whenever the entry's is.
  return !entry.target || line_matches(*entry.target, Line{*view.target, false});
}

// Call it only after facts_match returned true: the JSON case dereferences view.answer, which is
// empty for other forms.
bool content_matches(const HomeEntryPattern& entry, const EntryView& view, const SnapshotRun& run) {
  switch (entry.content) {
    case ContentForm::text: {
      Stream stream(view.bytes, run);
      return lines_match(entry.lines, stream);
    }
    // The section's text is parsed again on each call. parse_home_section has already parsed it
    // once, so text from there does not throw here.
    case ContentForm::json: return json_differences(read_json_section(entry.json_text), *view.answer).empty();
    case ContentForm::bytes: return entry.size == view.size && entry.hash == view.hash;
    case ContentForm::none:
    case ContentForm::empty: break;
  }
  return true;
}

/// The section's entries and the run's changes side by side, in path order:
/// an entry with the change at the path it matches, either alone where the
/// other has nothing there.
struct Pair {
  // At most one of the two is null. Both point into the vectors given to pair_up.
  const HomeEntryPattern* entry = nullptr;
  const EntryView* view = nullptr;
};

// Each round advances p, v or both, so the loop ends. With the pattern [b] and the changes [a, b],
// b does not match a, but the search ahead finds it at index 1: a goes out alone, then b is
// paired.
std::vector<Pair> pair_up(const std::vector<HomeEntryPattern>& pattern, const std::vector<EntryView>& views) {
  std::vector<Pair> pairs;
  std::size_t p = 0;
  std::size_t v = 0;
  while (p < pattern.size() || v < views.size()) {
    if (p < pattern.size() && v < views.size()) {
      if (path_matches(pattern[p], views[v])) {
        pairs.push_back({&pattern[p++], &views[v++]});
        continue;
      }
      // A change the section does not list, before one it does?
      std::size_t ahead = v + 1;
      // Tries the changes v + 1 to v + 16. The loop stops at a match, at the end of the list or
      // past the limit.
      while (ahead < views.size() && ahead - v <= kPairingLookahead && !path_matches(pattern[p], views[ahead])) {
        ++ahead;
      }
      // Both bounds still hold only if the loop stopped at a match. The changes before it go out
      // alone, and the next round pairs the match itself.
      if (ahead < views.size() && ahead - v <= kPairingLookahead) {
        while (v < ahead) pairs.push_back({nullptr, &views[v++]});
        continue;
      }
      // With no match near, the path that sorts first goes out alone. A wildcard in the entry's
      // path is compared here by its plain characters, so this only estimates its place.
      if (tree_path_less(views[v].path, pattern[p].path.text)) {
        pairs.push_back({nullptr, &views[v++]});
      } else {
        pairs.push_back({&pattern[p++], nullptr});
      }
    } else if (p < pattern.size()) {
      pairs.push_back({&pattern[p++], nullptr});
    } else {
      pairs.push_back({nullptr, &views[v++]});
    }
  }
  return pairs;
}

/// Appends `block` (lines indented by two spaces) with `extra` before each
/// line.
void append_indented(std::string& file, std::string_view block, std::string_view extra) {
  // With four spaces as extra, "  a" becomes "      a", a content line. The min covers a last line
  // without a line end, and an empty block appends nothing.
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\n', at), block.size());
    file += extra;
    file += block.substr(at, end - at);
    file += '\n';
    at = end + 1;
  }
}

void append_fact(std::string& file, std::string_view fact) {
  file += kFactIndent;
  file += fact;
  file += '\n';
}

/// Appends the entry for `view`; with `entry`, the one it is paired with,
/// its path, target and content wildcards are kept where they still match.
void append_entry(std::string& file, const EntryView& view, const HomeEntryPattern* entry, const SnapshotRun& run) {
  // pair_up joins an entry to a view only when the path matches, so the old path can be written
  // again without another check.
  const std::string path = entry != nullptr ? encode(entry->path) : encode(Line{view.path, false});
  append_line(file, fmt::format("{} {} {}", view.verb, type_name(view.type), path));
  if (view.was) append_fact(file, fmt::format("was {}", type_name(*view.was)));
  if (view.mode) {
    append_fact(file, view.mode_was ? fmt::format("mode {} (was {})", octal(*view.mode), octal(*view.mode_was))
                                    : "mode " + octal(*view.mode));
  }
  if (view.target) {
    // An old target such as "[..]/new.md" stays while it matches the link. Otherwise the run's own
    // target replaces it.
    const bool kept = entry != nullptr && entry->target && line_matches(*entry->target, Line{*view.target, false});
    append_fact(file, "target " + (kept ? encode(*entry->target) : encode(Line{*view.target, false})));
  }
  // Old content can be merged only with content of the same form. If a file went from text to
  // JSON, its content is written afresh.
  const bool same_form = entry != nullptr && entry->content == view.content;
  std::string block;
  switch (view.content) {
    // The forms without a block return from inside the switch. Only text and JSON reach
    // append_indented below.
    case ContentForm::none: return;
    case ContentForm::empty: append_fact(file, "content (empty)"); return;
    case ContentForm::bytes:
      // The hash is padded to 16 hex digits: 0xab is written as 00000000000000ab.
      append_fact(file, fmt::format("content {} bytes, {} {:016x}", view.size, kHashName, view.hash));
      return;
    case ContentForm::text: {
      append_fact(file, "content");
      Stream stream(view.bytes, run);
      if (same_form) {
        append_merged(block, entry->lines, stream);
      } else {
        append_encoded(block, stream);
      }
      break;
    }
    case ContentForm::json:
      append_fact(file, "content (json)");
      append_json_lines(block,
                        same_form ? merge_json(read_json_section(entry->json_text), *view.answer) : *view.answer);
      break;
  }
  append_indented(file, block, kFactIndent);
}

// The reverse of type_name, found by trying each type, so that the names are not spelled out a
// second time.
std::optional<EntryType> type_named(std::string_view name) {
  for (const EntryType type : {EntryType::file, EntryType::directory, EntryType::link, EntryType::other}) {
    if (type_name(type) == name) return type;
  }
  return std::nullopt;
}

// The whole text has to be octal digits and at most 7777. "644" is read; "", "648" and "10000"
// give nothing.
std::optional<std::uint32_t> parse_octal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 07777) return std::nullopt;
  return value;
}

// Never returns. Callers count on this and dereference the optional they have just tested.
[[noreturn]] void bad_line(std::size_t number, std::string_view what) {
  throw std::invalid_argument(fmt::format("line {}: {}", number, what));
}

// Fills in one field of the entry from a line without its indent. The facts may come in any order.
void parse_fact(HomeEntryPattern& entry, std::string_view fact, std::size_t number) {
  if (fact.starts_with("was ")) {
    entry.was = type_named(fact.substr(4));
    if (!entry.was) bad_line(number, "\"was <file|directory|link|other>\" expected");
  } else if (fact.starts_with("mode ")) {
    std::string_view rest = fact.substr(5);
    const std::size_t space = rest.find(' ');
    // Without a space, substr takes the whole rest, so "644" and "755 (was 644)" both give their
    // first number here.
    entry.mode = parse_octal(rest.substr(0, space));
    if (space != std::string_view::npos) {
      const std::string_view was = rest.substr(space);
      // For "755 (was 644)", was is " (was 644)" with 10 characters, so 3 are taken from position
      // 6: "644". The two tests ensure at least 7 characters, so the length cannot wrap around.
      if (was.starts_with(" (was ") && was.ends_with(')')) entry.mode_was = parse_octal(was.substr(6, was.size() - 7));
      // A bad old mode clears the new one as well, so the one check below reports either mistake.
      if (!entry.mode_was) entry.mode.reset();
    }
    if (!entry.mode) bad_line(number, "\"mode <octal>\" or \"mode <octal> (was <octal>)\" expected");
  } else if (fact.starts_with("target ")) {
    entry.target = parse_pattern_line(fact.substr(7), number);
  } else if (fact == "content (empty)") {
    // The exact forms are tested before the prefix "content " further down, which "content
    // (empty)" and "content (json)" would match too.
    entry.content = ContentForm::empty;
  } else if (fact == "content") {
    entry.content = ContentForm::text;
  } else if (fact == "content (json)") {
    entry.content = ContentForm::json;
  } else if (fact.starts_with("content ")) {
    // "content <n> bytes, fnv1a64 <hex>"
    const std::string_view rest = fact.substr(8);
    const std::size_t bytes = rest.find(" bytes, ");
    const std::string hash_prefix = fmt::format(" bytes, {} ", kHashName);
    // True only if all of a non-empty text is one number that fits into 64 bits, so trailing
    // characters are refused.
    const auto number_of = [](std::string_view text, int base, std::uint64_t& into) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into, base);
      return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    // For "12 bytes, fnv1a64 00ff", bytes is 2, the size is read from "12" and the hash from
    // "00ff". The npos test has to come first, as substr throws for a start past the end.
    if (bytes == std::string_view::npos || rest.substr(bytes, hash_prefix.size()) != hash_prefix ||
        !number_of(rest.substr(0, bytes), 10, entry.size) ||
        !number_of(rest.substr(bytes + hash_prefix.size()), 16, entry.hash)) {
      bad_line(number, fmt::format("\"content <n> bytes, {} <hex>\" expected", kHashName));
    }
    entry.content = ContentForm::bytes;
  } else {
    bad_line(number, "mode, target, was or content expected");
  }
}

}  // namespace

// Sorts lines by their indent: six spaces for content, four for a fact, two for a new entry. What
// carries over from line to line is the last entry and whether its content has begun.
std::vector<HomeEntryPattern> parse_home_section(const HomeSectionText& section) {
  std::vector<HomeEntryPattern> entries;
  const std::string_view text = section.text;
  std::size_t number = section.first_line;
  bool in_content = false;
  // The line number is advanced in the loop's head, so that each continue counts its line as well.
  for (std::size_t at = 0; at < text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    HomeEntryPattern* entry = entries.empty() ? nullptr : &entries.back();
    // Tested before the fact indent, since six spaces also begin with four. Within content an
    // empty line is an empty content line; elsewhere it is skipped. in_content is set only by a
    // fact, so entry is not null here.
    if (in_content && (line.empty() || line.starts_with(kContentIndent))) {
      // An empty line is shorter than the indent; the min keeps substr within it.
      const std::string_view content = line.substr(std::min(line.size(), kContentIndent.size()));
      if (entry->content == ContentForm::json) {
        // JSON lines are only collected here, because one value spans several of them. They are
        // parsed after the loop.
        entry->json_text += content;
        entry->json_text += '\n';
      } else {
        entry->lines.push_back(parse_pattern_line(content, number));
      }
      continue;
    }
    in_content = false;
    if (line.empty()) continue;
    if (line.starts_with(kFactIndent)) {
      if (entry == nullptr) bad_line(number, "an entry (created, removed or changed) expected first");
      parse_fact(*entry, line.substr(kFactIndent.size()), number);
      // Taken from the entry and not from this fact, so content lines are still accepted after a
      // mode that follows "content".
      in_content = entry->content == ContentForm::text || entry->content == ContentForm::json;
      continue;
    }
    // Exactly two spaces are allowed. The size is tested before the character after the indent is
    // read.
    if (!line.starts_with(kIndent) || line.size() == kIndent.size() || line[kIndent.size()] == ' ') {
      bad_line(number, "a home entry's lines are indented by two spaces, its facts by four, content by six");
    }
    const std::string_view words = line.substr(kIndent.size());
    const std::size_t first = words.find(' ');
    // In "created file .kiv/psyche/new.md", first is 7 and second is 12: the type is the 4
    // characters from 8, and the path starts at 13.
    const std::size_t second = first == std::string_view::npos ? first : words.find(' ', first + 1);
    // This can move the vector's elements, so the entry pointer taken above is not used after it
    // and is fetched anew for each line.
    HomeEntryPattern& added = entries.emplace_back();
    added.line_number = number;
    added.verb = words.substr(0, first);
    const std::optional<EntryType> type =
        second == std::string_view::npos ? std::nullopt : type_named(words.substr(first + 1, second - first - 1));
    // Without a second space, type is empty and the test stops there, before second + 1 could wrap
    // around to 0.
    if ((added.verb != "created" && added.verb != "removed" && added.verb != "changed") || !type ||
        second + 1 >= words.size()) {
      bad_line(number, "\"<created|removed|changed> <file|directory|link|other> <path>\" expected");
    }
    added.type = *type;
    // Takes all of the rest, so a path may contain spaces.
    added.path = parse_pattern_line(words.substr(second + 1), number);
  }
  for (const HomeEntryPattern& entry : entries) {
    if (entry.content != ContentForm::json) continue;
    try {
      // Only the exception matters. Parsing now reports bad JSON with the entry's line number,
      // before any comparison needs it.
      read_json_section(entry.json_text);
    } catch (const std::invalid_argument&) {
      bad_line(entry.line_number, "its content (json) is not one JSON value");
    }
  }
  return entries;
}

// Goes through the pairs and writes a line for each that differs. An empty text in the end is what
// counts as a match.
HomeComparison compare_home(const HomeSectionText& section, const std::vector<HomeEntryPattern>& pattern,
                            const SnapshotRun& run) {
  HomeComparison result;
  if (!run.home_changes) {
    // A run without home_changes has nothing to compare, so it matches whatever the section says.
    result.matches = true;
    return result;
  }
  // This fails even if the run changed nothing: an unchanged home has to be stated by its own
  // header.
  if (!section.present) {
    result.differences = "  the snapshot has no home section: it does not say what the tool did to its home\n";
    return result;
  }
  const std::vector<EntryView> views = views_of(run);
  // A failure names this many paths at most; the diff shows the rest.
  constexpr std::size_t kMostPathsNamed = 100;
  std::size_t named = 0;
  std::size_t more = 0;
  for (const Pair& pair : pair_up(pattern, views)) {
    // The order matters: null sides first, then the facts, and the content only when the facts
    // agree, as content_matches needs.
    const bool differs = pair.entry == nullptr || pair.view == nullptr || !facts_match(*pair.entry, *pair.view) ||
                         !content_matches(*pair.entry, *pair.view, run);
    // Only differing pairs are counted. With 103 of them, 100 are named and more ends at 3.
    if (differs && ++named > kMostPathsNamed) {
      ++more;
      continue;
    }
    if (pair.entry == nullptr) {
      result.differences += fmt::format("  {}: {}; the snapshot does not list it\n", shown(pair.view->path),
                                        describe(said_by(*pair.view)));
    } else if (pair.view == nullptr) {
      // No change was found for the entry's path, so the run left it as it was.
      result.differences += fmt::format("  {}: unchanged; the snapshot has it {}\n", encode(pair.entry->path),
                                        describe(said_by(*pair.entry)));
    } else if (!facts_match(*pair.entry, *pair.view)) {
      result.differences += fmt::format("  {}: {}; the snapshot has {}\n", shown(pair.view->path),
                                        describe(said_by(*pair.view)), describe(said_by(*pair.entry)));
    } else if (!content_matches(*pair.entry, *pair.view, run)) {
      result.differences += fmt::format("  {}: {}, its content other than the snapshot's\n", shown(pair.view->path),
                                        describe(said_by(*pair.view)));
    }
  }
  if (more > 0) result.differences += fmt::format("  ... and {} more paths\n", more);
  // Each differing pair adds a line or counts towards the "more" line, so an empty text means that
  // there was none.
  result.matches = result.differences.empty();
  return result;
}

void append_home(std::string& file, const SnapshotRun& run, const std::vector<HomeEntryPattern>& pattern) {
  if (!run.home_changes) return;
  // Written as a header of its own, because compare_home rejects a snapshot without a home
  // section.
  if (run.home_changes->empty()) return append_header(file, kHomeUnchangedHeader);
  append_header(file, kHomeHeader);
  const std::vector<EntryView> views = views_of(run);
  for (const Pair& pair : pair_up(pattern, views)) {
    // An entry the run no longer bears out is dropped from the new section.
    if (pair.view == nullptr) continue;
    append_entry(file, *pair.view, pair.entry, run);
  }
}

// Renders each run as append_home would without a pattern and compares the text, so differences
// that redaction removes do not count.
std::vector<std::string> differing_home_paths(const SnapshotRun& first, const SnapshotRun& second) {
  const auto entries = [](const SnapshotRun& run) {
    std::map<std::string, std::string> rendered;
    // append_entry appends, so if two paths become the same once redacted, their entries are
    // joined under that one key and both are compared.
    for (const EntryView& view : views_of(run)) append_entry(rendered[view.path], view, nullptr, run);
    return rendered;
  };
  const auto a = entries(first);
  const auto b = entries(second);
  std::vector<std::string> paths;
  for (const auto& [path, text] : a) {
    const auto found = b.find(path);
    if (found == b.end() || found->second != text) paths.push_back(shown(path));
  }
  // The first loop found changed paths and those missing from the second run; this adds those that
  // only the second run has.
  for (const auto& [path, text] : b) {
    if (!a.contains(path)) paths.push_back(shown(path));
  }
  // Needed because the second loop adds its paths at the end and the escapes may alter the order.
  // This is plain string order, not tree_path_less.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace live::snap
