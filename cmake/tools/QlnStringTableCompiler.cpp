// Compiles a folder of string-table files (<tag>.txt, one per language) into a C++ source that
// defines an XpStringTable, so that no file is read at run time.
//
//   QlnStringTableCompiler <symbol> <output.cpp> <output.h> <file.txt>...
//
// A file holds "<id><TAB><text>" lines; blank lines and lines starting with '#' are ignored. In the
// text \r, \n, \t and \\ are escapes; everything else is literal UTF-8. Any fault ends the run with
// "<file>:<line>: <what>" and status 1, so the build stops on it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tag is matched against the input file's name without .txt and also names the generated
// array; the resource number opens the language's row in the generated table.
struct Language {
  const char* tag;
  std::uint16_t resource;
};

// English first, then the resource languages in the order of the LCID table.
constexpr Language kLanguages[] = {
    {"en", 9},    {"zh-TW", 1028}, {"da", 1030}, {"de", 7},       {"es", 10},      {"fi", 1035}, {"fr", 12},
    {"it", 16},   {"ja", 1041},    {"ko", 1042}, {"nl", 19},      {"nb", 20},      {"pl", 1045}, {"pt-BR", 1046},
    {"ru", 1049}, {"sv", 29},      {"tr", 1055}, {"zh-CN", 2052}, {"pt-PT", 2070},
};

// Thrown by value and caught in main, which prints both parts. The place is a path, a path with a
// line number, or the symbol when en.txt is not given.
struct Fault {
  std::string where;
  std::string what;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw Fault{where, what}; }

// Decodes one UTF-8 sequence at text[at]; advances at. Rejects overlong forms, surrogates and
// values past U+10FFFF.
char32_t DecodeUtf8(const std::string& text, std::size_t& at, const std::string& where) {
  // Plain char may be signed; the cast keeps bytes from 0x80 up positive for the comparisons and
  // masks.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  int length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07;
  else Fail(where, "not UTF-8 (byte " + std::to_string(lead) + ")");
  // Must precede the loop, which reads length - 1 bytes past the lead.
  if (at + length > text.size()) Fail(where, "not UTF-8 (cut sequence)");
  for (int i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) Fail(where, "not UTF-8 (bad continuation byte)");
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by sequence length, the smallest value that needs that many bytes. C0 AF decodes to
  // 0x2F, below 0x80, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    Fail(where, "not UTF-8 (overlong or invalid code point)");
  at += length;
  return value;
}

// The text of a line as a C++ UTF-16 literal's contents.
std::string Literal(const std::string& text, const std::string& where) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // Escapes are checked and passed on as C++ escapes, not decoded; the C++ compiler turns them
    // into characters.
    if (text[at] == '\\') {
      if (at + 1 >= text.size()) Fail(where, "a lone \\ at the end of the text (write \\\\ for a backslash)");
      const char escaped = text[at + 1];
      switch (escaped) {
        case 'r': out += "\\r"; break;
        case 'n': out += "\\n"; break;
        case 't': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: Fail(where, std::string("unknown escape \\") + escaped + " (only \\r, \\n, \\t and \\\\ are known)");
      }
      at += 2;
      continue;
    }
    const char32_t c = DecodeUtf8(text, at, where);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
      Fail(where, "a control character in the text (write \\r, \\n or \\t)");
    if (c == '"') out += "\\\"";
    else if (c < 0x80) out += static_cast<char>(c);
    else {
      char buffer[16];
      if (c < 0x10000) std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      else std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

std::map<std::int32_t, std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, "cannot be read");
  // Sorted by id, so the generated entries ascend whatever the order of lines in the file.
  std::map<std::int32_t, std::string> entries;
  std::string line;
  // Skipped lines are counted too, so the reported number matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number);
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // The file is opened in binary, so CRLF endings keep their \r. Dropping it before the next
    // test lets a line holding just \r count as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first tab separates; a further raw tab stays in the text, where Literal refuses it as a
    // control character.
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) Fail(where, "expected <id><TAB><text>, found no tab");
    const std::string id = line.substr(0, tab);
    // At most nine digits, so the largest id is 999999999 and stoi cannot overflow.
    if (id.empty() || id.size() > 9 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      Fail(where, "the id \"" + id + "\" is not a number");
    const std::int32_t value = std::stoi(id);
    // Ids are compared as numbers: 007 and 7 count as the same id.
    if (!entries.emplace(value, Literal(line.substr(tab + 1), where)).second)
      Fail(where, "id " + id + " appears twice");
  }
  return entries;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces the file only when its contents change, so that what includes it is not rebuilt.
void Write(const std::string& path, const std::string& text) {
  {
    // The inner scope closes this stream before the same path is truncated below. A missing file
    // leaves the stream failed, so writing goes ahead.
    std::ifstream old(path, std::ios::binary);
    std::stringstream current;
    current << old.rdbuf();
    if (old && current.str() == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed here because an error met later, in the destructor, would go unreported.
  if (!out.flush()) Fail(path, "cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: QlnStringTableCompiler <symbol> <output.cpp> <output.h> <file.txt>...\n");
    return 2;
  }
  const std::string symbol = argv[1];
  try {
    std::map<std::string, std::string> files;  // tag -> path
    for (int i = 4; i < argc; ++i) {
      const std::string path = argv[i];
      const std::string name = BaseName(path);
      // A name without .txt is taken whole as the tag. The size test keeps a bare ".txt" from
      // becoming an empty tag.
      const std::string tag = name.size() > 4 && name.ends_with(".txt") ? name.substr(0, name.size() - 4) : name;
      const bool known = std::any_of(std::begin(kLanguages), std::end(kLanguages),
                                     [&](const Language& language) { return tag == language.tag; });
      if (!known) Fail(path, "\"" + tag + "\" is not a language of the tables (en, de, pt-BR, zh-TW...)");
      files[tag] = path;
    }
    if (!files.count("en")) Fail(symbol, "no en.txt: English serves every language without a table");

    std::string source = "// Generated by QlnStringTableCompiler from the string-table files: edit those, not this.\n";
    source += "#include \"" + BaseName(argv[3]) + "\"\n\nnamespace {\n\n";
    std::string rows;
    // Walks the language table, not the arguments, so English comes first and the output does not
    // depend on the order of the command line.
    for (const Language& language : kLanguages) {
      const auto file = files.find(language.tag);
      if (file == files.end()) continue;
      std::string name = std::string("k_") + language.tag;
      // A hyphen cannot stand in a C++ identifier: pt-BR becomes k_pt_BR.
      std::replace(name.begin(), name.end(), '-', '_');
      source += "// " + file->second + "\nconstexpr XpStringTableEntry " + name + "[] = {\n";
      const std::map<std::int32_t, std::string> entries = ReadFile(file->second);
      // An array without elements would not compile in the generated source.
      if (entries.empty()) Fail(file->second, "holds no string");
      for (const auto& [id, text] : entries) source += "    {" + std::to_string(id) + ", u\"" + text + "\"},\n";
      source += "};\n\n";
      // Collected apart, because the table built from these rows must follow the arrays it names.
      rows += "    {" + std::to_string(language.resource) + ", \"" + language.tag + "\", " + name + "},\n";
    }
    source += "constexpr XpStringTableLanguage kLanguages[] = {\n" + rows + "};\n\n}  // namespace\n\n";
    // A const at namespace scope is local to its source file by default; the extern declaration in
    // the included header makes the symbol visible to others.
    source += "const XpStringTable " + symbol + "{kLanguages};\n";
    const std::string header =
        "// Generated by QlnStringTableCompiler.\n#pragma once\n\n#include \"XpUiLanguage.h\"\n\n"
        "extern const XpStringTable " +
        symbol + ";\n";
    // Nothing is written until every input has been read and checked, so a faulty table leaves
    // both earlier outputs as they were.
    Write(argv[3], header);
    Write(argv[2], source);
  } catch (const Fault& fault) {
    std::fprintf(stderr, "%s: error: %s\n", fault.where.c_str(), fault.what.c_str());
    return 1;
  }
  return 0;
}
