#include "collector/roster/roster_csv.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "collector/roster/school_names.h"
#include "common/text/ascii.h"
#include "common/text/csv.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

constexpr std::size_t kMaxErrors = 20;

// The GB18030 bytes as UTF-8, or nothing when they are not GB18030 either.
std::optional<std::string> gb18030ToUtf8(std::string_view bytes) {
  const iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  // A GB18030 character (at most 4 bytes) is at most 4 bytes of UTF-8, and 1 byte becomes 1:
  // two bytes of output for each byte of input are always enough.
  std::string out(bytes.size() * 2, '\0');
  // iconv's input parameter is not const on every platform; it does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    return std::nullopt;  // EILSEQ, or EINVAL for a character cut short at the end
  }
  out.resize(out.size() - outLeft);
  return out;
}

// One record of the file with the physical lines it spans.
struct Record {
  std::vector<std::string> cells;
  std::size_t firstLine = 0;
  std::size_t lastLine = 0;
};

// RFC 4180 records over UTF-8 text: fields separated by commas, records by CRLF, LF or a lone CR;
// a field that begins with a quote runs to the next lone quote, "" standing for one quote, and
// may hold commas and line breaks. A quote elsewhere is an ordinary character.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  enum class Result { kRecord, kEnd, kTooLong, kUnclosedQuote };

  // Reads the next record into `record`. After anything but kRecord, reading is over.
  Result next(Record& record) {
    if (pos_ >= text_.size()) {
      return Result::kEnd;
    }
    record.cells.clear();
    record.firstLine = line_;
    const std::size_t start = pos_;
    std::string cell;
    bool quoted = false;
    bool cellStarted = true;  // the next character is the cell's first
    while (pos_ < text_.size()) {
      if (pos_ - start > kMaxRosterLineBytes) {
        record.lastLine = line_;
        return Result::kTooLong;
      }
      const char c = text_[pos_];
      if (quoted) {
        if (c == '"') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            cell += '"';
            pos_ += 2;
          } else {
            quoted = false;
            ++pos_;
          }
          continue;
        }
        countLineBreak();
        cell += c;
        ++pos_;
        continue;
      }
      if (c == '"' && cellStarted) {
        quoted = true;
        cellStarted = false;
        ++pos_;
        continue;
      }
      cellStarted = false;
      if (c == ',') {
        record.cells.push_back(std::move(cell));
        cell.clear();
        cellStarted = true;
        ++pos_;
        continue;
      }
      if (c == '\r' || c == '\n') {
        record.lastLine = line_;
        ++line_;  // CR, LF or CRLF: one line break, whichever a spreadsheet wrote
        pos_ += (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ? 2U : 1U;
        record.cells.push_back(std::move(cell));
        return Result::kRecord;
      }
      cell += c;
      ++pos_;
    }
    record.lastLine = line_;
    if (pos_ - start > kMaxRosterLineBytes) {
      return Result::kTooLong;
    }
    if (quoted) {
      return Result::kUnclosedQuote;
    }
    record.cells.push_back(std::move(cell));
    return Result::kRecord;
  }

 private:
  // Counts the line break that begins at pos_ (CRLF once).
  void countLineBreak() {
    const char c = text_[pos_];
    if (c == '\n' || (c == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) {
      ++line_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

std::string lineText(std::size_t line) {
  return "第 " + std::to_string(line) + " 行";
}

// Where each column is in the records; nothing for a column the header does not have.
struct Columns {
  std::optional<std::size_t> name;
  std::optional<std::size_t> district;
  std::optional<std::size_t> code;
};

// A cell as read, white space trimmed, and without the apostrophe that the guard against formulas
// (appendCsvField) put before it.
std::string cellText(const std::vector<std::string>& cells, std::optional<std::size_t> column) {
  if (!column || *column >= cells.size()) {
    return {};
  }
  std::string_view text = trimUnicodeWhiteSpace(cells[*column]);
  if (text.size() > 1 && text.front() == '\'' && csvFieldNeedsFormulaGuard(text.substr(1))) {
    text = trimUnicodeWhiteSpace(text.substr(1));
  }
  return std::string(text);
}

bool isBlank(const Record& record) {
  for (const auto& cell : record.cells) {
    if (!trimUnicodeWhiteSpace(cell).empty()) {
      return false;
    }
  }
  return true;
}

class Errors {
 public:
  void add(std::string error) {
    if (errors_.size() < kMaxErrors) {
      errors_.push_back(std::move(error));
    } else {
      ++more_;
    }
  }
  bool empty() const { return errors_.empty(); }
  std::vector<std::string> take() {
    if (more_ > 0) {
      errors_.push_back("另有 " + std::to_string(more_) + " 处错误未列出");
    }
    return std::move(errors_);
  }

 private:
  std::vector<std::string> errors_;
  std::size_t more_ = 0;
};

// Finds the columns in the header; adds an error for each required one it lacks or for a column
// named twice.
Columns readHeader(const Record& header, Errors& errors) {
  struct Known {
    std::string_view chinese;
    std::string_view english;
    std::optional<std::size_t> Columns::*column;
  };
  static constexpr std::array<Known, 3> kKnown = {{
      {"学校", "name", &Columns::name},
      {"区县", "district", &Columns::district},
      {"代码", "code", &Columns::code},
  }};
  Columns columns;
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    const std::string_view title = trimUnicodeWhiteSpace(header.cells[i]);
    for (const auto& known : kKnown) {
      if (title != known.chinese && !asciiIEquals(title, known.english)) {
        continue;
      }
      if (columns.*known.column) {
        errors.add(lineText(header.firstLine) + "：表头中“" + std::string(known.chinese) +
                   "”列出现了两次");
      }
      columns.*known.column = i;
    }
  }
  for (const auto& known : kKnown) {
    if (known.column != &Columns::code && !(columns.*known.column)) {
      errors.add(lineText(header.firstLine) + "：表头缺少“" + std::string(known.chinese) +
                 "”列（也可写作 " + std::string(known.english) + "）");
    }
  }
  return columns;
}

// The records after the header as schools, checking each; adds an error for each bad row.
std::vector<RosterSchool> readSchools(CsvReader& reader, const Columns& columns, Errors& errors) {
  std::vector<RosterSchool> schools;
  // (district key, name key) -> the line where the school was first listed.
  std::unordered_map<std::string, std::size_t> seen;
  Record record;
  for (;;) {
    const auto result = reader.next(record);
    if (result == CsvReader::Result::kEnd) {
      break;
    }
    if (result == CsvReader::Result::kTooLong) {
      if (record.firstLine == record.lastLine) {
        errors.add(lineText(record.firstLine) + "超过 " + std::to_string(kMaxRosterLineBytes) +
                   " 字节");
      } else {
        errors.add("从" + lineText(record.firstLine) + "开始的一行超过 " +
                   std::to_string(kMaxRosterLineBytes) + " 字节，请检查引号是否成对");
      }
      break;
    }
    if (result == CsvReader::Result::kUnclosedQuote) {
      errors.add(lineText(record.firstLine) + "：引号没有闭合");
      break;
    }
    if (isBlank(record)) {
      continue;
    }
    RosterSchool school;
    school.name = cellText(record.cells, columns.name);
    school.district = cellText(record.cells, columns.district);
    school.code = cellText(record.cells, columns.code);
    const std::string where = lineText(record.firstLine) + "：";
    if (school.name.empty()) {
      errors.add(where + "学校名称为空");
    }
    if (school.district.empty()) {
      errors.add(where + "区县为空");
    }
    if (school.name.empty() || school.district.empty()) {
      continue;
    }
    const std::string district = normalizeSchoolName(school.district);
    std::string key = std::to_string(district.size()) + ':' + district;
    key += normalizeSchoolName(school.name);
    const auto [it, added] = seen.emplace(std::move(key), record.firstLine);
    if (!added) {
      errors.add(where + "与" + lineText(it->second) + "重复（区县“" + school.district +
                 "”中的学校“" + school.name + "”）");
      continue;
    }
    if (schools.size() == kMaxRosterSchools) {
      // Reading on would only hold more of a file that is refused whole.
      errors.add(where + "名单最多 " + std::to_string(kMaxRosterSchools) +
                 " 所学校，从这一行起超出");
      break;
    }
    schools.push_back(std::move(school));
  }
  return schools;
}

}  // namespace

RosterFile parseRosterCsv(std::string_view bytes) {
  RosterFile file;
  if (bytes.size() > kMaxRosterFileBytes) {
    file.errors.push_back("文件超过 " +
                          std::to_string(kMaxRosterFileBytes / (std::size_t{1024} * 1024)) +
                          " MB，没有读取");
    return file;
  }
  std::string decoded;
  std::string_view text = bytes;
  if (text.starts_with(kUtf8Bom)) {
    text.remove_prefix(kUtf8Bom.size());
  }
  if (!isValidUtf8(text)) {
    auto converted = gb18030ToUtf8(bytes);
    if (!converted) {
      file.errors.push_back(
          "文件既不是 UTF-8 编码，也不是 GB18030（GBK）编码，请另存为 UTF-8 的 CSV 文件");
      return file;
    }
    decoded = std::move(*converted);
    text = decoded;
    if (text.starts_with(kUtf8Bom)) {  // GB18030's own byte-order mark, converted
      text.remove_prefix(kUtf8Bom.size());
    }
  }

  CsvReader reader(text);
  Errors errors;
  Record header;
  CsvReader::Result result = CsvReader::Result::kRecord;
  do {
    result = reader.next(header);
  } while (result == CsvReader::Result::kRecord && isBlank(header));
  if (result != CsvReader::Result::kRecord) {
    file.errors.push_back(result == CsvReader::Result::kEnd
                              ? std::string("文件是空的：没有表头，也没有学校")
                              : lineText(header.firstLine) +
                                    "：表头无法读取（过长或引号没有闭合）");
    return file;
  }
  const Columns columns = readHeader(header, errors);
  if (!errors.empty()) {
    file.errors = errors.take();
    return file;
  }
  auto schools = readSchools(reader, columns, errors);
  if (!errors.empty()) {
    file.errors = errors.take();
    return file;
  }
  if (schools.empty()) {
    file.errors.push_back("文件中没有学校：表头之后没有任何一行");
    return file;
  }
  file.schools = std::move(schools);
  return file;
}

std::string writeRosterCsv(std::span<const RosterSchool> schools) {
  std::string out(kUtf8Bom);
  out += "学校,区县,代码\r\n";
  for (const auto& school : schools) {
    appendCsvField(out, school.name);
    out += ',';
    appendCsvField(out, school.district);
    out += ',';
    appendCsvField(out, school.code);
    out += "\r\n";
  }
  return out;
}

}  // namespace netcheck
