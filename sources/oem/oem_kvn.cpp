// The key-value (KVN) form of an OEM: a line-by-line walk through header,
// metadata, data and covariance sections, handing each piece to the
// builder. The layout rules that only this form has live here: where
// COMMENT lines may stand, the shape of the covariance rows, and the
// section keywords.
#include "sources/oem/oem_read.h"

#include <sstream>
#include <vector>

namespace {

// Strips blanks and tabs at both ends only. An all-blank line becomes empty, and the reader then
// skips it.
std::string trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Matches COMMENT only as a whole word: "COMMENT" alone, or followed by a blank or tab. "COMMENTS"
// or "COMMENT=x" falls through and is read as an ordinary line.
bool is_comment(const std::string& line) {
  return line.compare(0, 7, "COMMENT") == 0 &&
         (line.size() == 7 || line[7] == ' ' || line[7] == '\t');
}

// "KEY = VALUE" with optional blanks around '='; VALUE may hold blanks.
// Keywords are upper-case letters, digits and underscores.
bool split_keyword(const std::string& line, std::string* key, std::string* value) {
  // Splits at the first '=', so a value may itself hold '=' signs. A line without any '=' is not a
  // keyword line.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  if (key->empty()) return false;
  // Lower-case letters make the line malformed rather than an unknown keyword, e.g. "Object_Name =
  // X".
  for (char c : *key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Splits on runs of whitespace and drops empty tokens. A line that is not blank always yields at
// least one token, which the data section relies on when it reads tokens[0].
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string token; in >> token;) out.push_back(token);
  return out;
}

}  // namespace

bool oem_read_kvn(const std::string& text, oem_builder& b) {
  // version: expecting CCSDS_OEM_VERS; header: comments still allowed while
  // header_open; meta: inside META_START..META_STOP; data: after META_STOP;
  // covariance: inside COVARIANCE_START..COVARIANCE_STOP; after: behind a
  // covariance block, where only a new segment may start.
  enum class section { version, header, meta, data, covariance, after };
  // comments_allowed turns on when a section or a covariance matrix opens. The first non-comment
  // line inside it turns it off, which is how COMMENT is held to the start of each section.
  section where = section::version;
  bool comments_allowed = false;
  // Covariance matrix being read: its epoch, frame, rows so far, values.
  std::string cov_epoch, cov_frame;
  // cov_rows counts the rows of the open matrix, and cov_line keeps its EPOCH line for the
  // builder. matrices counts the finished matrices in this block, so an empty block can be
  // refused. A non-empty cov_epoch means a matrix is open.
  int cov_rows = 0, cov_line = 0, matrices = 0;
  std::vector<std::string> cov_values;

  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    // Drops a trailing carriage return so that files with CRLF line ends read the same as LF ones.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = trim(raw);
    if (line.empty()) continue;
    // Checked before any section handling. comments_allowed starts false, so a comment before
    // CCSDS_OEM_VERS also fails here.
    if (is_comment(line)) {
      if (!comments_allowed) {
        return b.fail("COMMENT is allowed only at the start of a header, metadata, data or "
                      "covariance section", line_no);
      }
      continue;
    }

    if (where == section::version) {
      std::string key, value;
      if (!split_keyword(line, &key, &value) || key != "CCSDS_OEM_VERS") {
        return b.fail("expected CCSDS_OEM_VERS as the first keyword", line_no);
      }
      if (!b.version(value, line_no)) return false;
      where = section::header;
      comments_allowed = true;
      continue;
    }

    // META_START is handled ahead of the switch because the header, data and after sections all
    // accept it. Leaving the header first runs its required-keyword check, and begin_segment
    // closes any previous segment.
    if (line == "META_START") {
      if (where == section::meta) return b.fail("META_START inside a metadata block", line_no);
      if (where == section::covariance) {
        return b.fail("META_START inside a covariance block", line_no);
      }
      if (where == section::header && !b.end_header(line_no)) return false;
      if (!b.begin_segment(line_no)) return false;
      where = section::meta;
      comments_allowed = true;
      continue;
    }

    switch (where) {
      // Never reached, since the version section is handled above; it is listed so the switch
      // covers every section.
      case section::version:
        break;
      case section::header: {
        std::string key, value;
        if (!split_keyword(line, &key, &value)) return b.fail("malformed header line", line_no);
        if (!b.header_keyword(key, value, line_no)) return false;
        // Once a header keyword has been read, a later COMMENT in the header fails.
        comments_allowed = false;
        break;
      }
      case section::meta: {
        if (line == "META_STOP") {
          if (!b.end_metadata(line_no)) return false;
          where = section::data;
          comments_allowed = true;
          break;
        }
        std::string key, value;
        if (!split_keyword(line, &key, &value)) return b.fail("malformed metadata line", line_no);
        if (!b.meta_keyword(key, value, line_no)) return false;
        comments_allowed = false;
        break;
      }
      case section::data: {
        if (line == "COVARIANCE_START") {
          // A 1.0 message fails at COVARIANCE_START itself, before any row is read.
          if (b.major_version() < 2) {
            return b.fail("covariance data are a version 2.0 feature, in a version " +
                              b.contents().version + " message", line_no);
          }
          where = section::covariance;
          comments_allowed = true;
          cov_rows = 0;
          cov_epoch.clear();
          // matrices counts only the matrices of this block; the builder keeps its own count for
          // the segment.
          matrices = 0;
          break;
        }
        // A keyword line, or a stop marker without its start, names its first token in the error.
        // For example, "OBJECT_NAME = X" gives "unexpected OBJECT_NAME".
        if (line.find('=') != std::string::npos || line == "META_STOP" ||
            line == "COVARIANCE_STOP") {
          return b.fail("unexpected " + fields(line)[0] + " in the data section", line_no);
        }
        // The first token is the epoch and the rest go to the builder as written, so the check for
        // 6 or 9 numbers happens there.
        std::vector<std::string> tokens = fields(line);
        const std::string epoch = tokens[0];
        tokens.erase(tokens.begin());
        if (!b.data_line(epoch, tokens, line_no)) return false;
        comments_allowed = false;
        break;
      }
      case section::covariance: {
        if (line == "COVARIANCE_STOP") {
          // A non-empty cov_epoch here means a matrix got its EPOCH but fewer than six rows.
          if (!cov_epoch.empty()) {
            return b.fail("covariance matrix of " + std::to_string(cov_rows) +
                              " rows: it needs 6", line_no);
          }
          if (matrices == 0) return b.fail("covariance block without a matrix", line_no);
          where = section::after;
          comments_allowed = false;
          break;
        }
        std::string key, value;
        if (split_keyword(line, &key, &value)) {
          if (key == "EPOCH") {
            // A new EPOCH while a matrix is still open means the previous matrix stopped short of
            // six rows.
            if (!cov_epoch.empty()) {
              return b.fail("covariance matrix of " + std::to_string(cov_rows) +
                                " rows: it needs 6", line_no);
            }
            if (value.empty()) return b.fail("EPOCH has no value", line_no);
            cov_epoch = value;
            cov_frame.clear();
            cov_values.clear();
            cov_rows = 0;
            cov_line = line_no;
          } else if (key == "COV_REF_FRAME") {
            // COV_REF_FRAME is accepted once, and only between EPOCH and the first row. When it is
            // absent, the frame reaches the builder empty.
            if (cov_epoch.empty() || cov_rows > 0 || !cov_frame.empty()) {
              return b.fail("COV_REF_FRAME belongs right after a covariance EPOCH", line_no);
            }
            if (value.empty()) return b.fail("COV_REF_FRAME has no value", line_no);
            cov_frame = value;
          } else {
            return b.fail("unknown covariance keyword " + key, line_no);
          }
          comments_allowed = false;
          break;
        }
        // Rows of the lower triangle grow by one number each: row 1 holds 1 and row 6 holds 6, so
        // 1+2+...+6 = 21 values make a matrix.
        if (cov_epoch.empty()) return b.fail("covariance row before its EPOCH", line_no);
        const std::vector<std::string> row = fields(line);
        ++cov_rows;
        // Example: a second row with three numbers fails with "covariance row 2 holds 3 numbers,
        // not 2".
        if (static_cast<int>(row.size()) != cov_rows) {
          return b.fail("covariance row " + std::to_string(cov_rows) + " holds " +
                            std::to_string(row.size()) + " numbers, not " +
                            std::to_string(cov_rows), line_no);
        }
        cov_values.insert(cov_values.end(), row.begin(), row.end());
        if (cov_rows == 6) {
          // The matrix is reported at its EPOCH line. Clearing cov_epoch marks it closed, so the
          // next line must be COVARIANCE_STOP, a COMMENT or a new EPOCH.
          if (!b.covariance(cov_epoch, cov_frame, cov_values, cov_line)) return false;
          cov_epoch.clear();
          ++matrices;
          // The next matrix may open with comments of its own.
          comments_allowed = true;
        } else {
          comments_allowed = false;
        }
        break;
      }
      case section::after:
        // comments_allowed is false here, so COMMENT fails as well. META_START was already handled
        // above the switch.
        return b.fail("only a new segment may follow a covariance block", line_no);
    }
  }
  // At the end of the text, the data and after sections go on to finish, which closes the last
  // segment.
  if (where == section::version) return b.fail("not an OEM: CCSDS_OEM_VERS missing", line_no);
  if (where == section::header) {
    // A message with a header but no segment reports missing required header keywords before "no
    // segment".
    if (!b.end_header(line_no)) return false;
    return b.fail("no segment", line_no);
  }
  if (where == section::meta) return b.fail("metadata block not closed by META_STOP", line_no);
  if (where == section::covariance) {
    return b.fail("covariance block not closed by COVARIANCE_STOP", line_no);
  }
  return b.finish(line_no);
}
