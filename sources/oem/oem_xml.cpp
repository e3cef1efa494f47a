// The XML form of an OEM (<oem id="CCSDS_OEM_VERS" version="...">, header,
// body of segments, each metadata and data of stateVector and
// covarianceMatrix elements), parsed by libxml2 and walked into the builder.
// The element names and their order are the XML schema's; elements in a
// namespace are matched by their local names. Lines are those libxml2
// records for each element.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sources/oem/oem_read.h"

namespace {

// The children a stateVector must hold, in this order. read_state compares the k-th child with the
// k-th entry, so a vector of 7 children is checked against the first seven (epoch, position,
// velocity) and one of 10 also against the three accelerations.
const char* const kStateElements[] = {"EPOCH", "X",      "Y",      "Z",     "X_DOT",
                                      "Y_DOT", "Z_DOT",  "X_DDOT", "Y_DDOT", "Z_DDOT"};

// The 21 entries of the lower triangle of the 6x6 covariance, row by row (1 + 2 + 3 + 4 + 5 + 6 =
// 21). read_covariance demands exactly these, in exactly this order, after EPOCH and an optional
// COV_REF_FRAME.
const char* const kCovarianceElements[] = {
    "CX_X",         "CY_X",         "CY_Y",         "CZ_X",         "CZ_Y",
    "CZ_Z",         "CX_DOT_X",     "CX_DOT_Y",     "CX_DOT_Z",     "CX_DOT_X_DOT",
    "CY_DOT_X",     "CY_DOT_Y",     "CY_DOT_Z",     "CY_DOT_X_DOT", "CY_DOT_Y_DOT",
    "CZ_DOT_X",     "CZ_DOT_Y",     "CZ_DOT_Z",     "CZ_DOT_X_DOT", "CZ_DOT_Y_DOT",
    "CZ_DOT_Z_DOT"};

// xmlGetLineNo answers a long; the builder takes an int line.
int line_of(const xmlNode* node) { return static_cast<int>(xmlGetLineNo(node)); }

std::string name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

bool is(const xmlNode* node, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Strips spaces, tabs, CR and LF at both ends: "  12.5\n" gives "12.5", and an empty or all-blank
// string gives "".
std::string trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The element children of node, in order. Text between them must be blank;
// comments and processing instructions are passed over.
bool children(oem_builder& b, const xmlNode* node, std::vector<const xmlNode*>* out) {
  // Cleared first so a reused vector holds only this node's children; after a failure it may hold
  // some of them, but every caller returns false at once.
  out->clear();
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out->push_back(c);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      const char* text = reinterpret_cast<const char*>(c->content);
      // Whitespace between elements (indentation) is allowed; any other text fails.
      if (text != nullptr && !trim(text).empty()) {
        // Named by the element that holds it: libxml2 dates a text node by
        // where it ends.
        return b.fail("text outside an element inside <" + name_of(node) + ">", line_of(node));
      }
    } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
      // Any other kind of child, not an element, text, comment or processing instruction, fails.
      return b.fail("unexpected content inside <" + name_of(node) + ">", line_of(node));
    }
  }
  return true;
}

// The trimmed text of an element that must hold nothing but text.
bool leaf_text(oem_builder& b, const xmlNode* node, std::string* out) {
  // Text and CDATA pieces are joined before trimming, so a comment splitting a value leaves it
  // whole: <X>1<!--c-->2</X> reads "12". Unlike children(), a processing instruction is refused
  // here.
  std::string text;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) text += reinterpret_cast<const char*>(c->content);
    } else if (c->type != XML_COMMENT_NODE) {
      return b.fail("<" + name_of(node) + "> must hold text only", line_of(node));
    }
  }
  *out = trim(text);
  return true;
}

// Skips COMMENT elements at kids[*i]: they may only open a section.
void skip_comments(const std::vector<const xmlNode*>& kids, size_t* i) {
  while (*i < kids.size() && is(kids[*i], "COMMENT")) ++*i;
}

// Each element after the leading comments goes to the builder as keyword and value with its own
// line; the builder judges the keyword and its value. end_metadata follows with the metadata
// element's line once all keywords are in.
bool read_metadata(oem_builder& b, const xmlNode* meta) {
  std::vector<const xmlNode*> kids;
  if (!children(b, meta, &kids)) return false;
  size_t i = 0;
  skip_comments(kids, &i);
  for (; i < kids.size(); ++i) {
    if (is(kids[i], "COMMENT")) {
      return b.fail("COMMENT is allowed only at the start of <metadata>", line_of(kids[i]));
    }
    std::string value;
    if (!leaf_text(b, kids[i], &value) || !b.meta_keyword(name_of(kids[i]), value, line_of(kids[i]))) {
      return false;
    }
  }
  return b.end_metadata(line_of(meta));
}

bool read_state(oem_builder& b, const xmlNode* state) {
  std::vector<const xmlNode*> kids;
  if (!children(b, state, &kids)) return false;
  // Checked before any name: EPOCH plus 6 numbers, or EPOCH plus 9 with accelerations. This also
  // keeps k below the 10 entries of kStateElements in the loop.
  if (kids.size() != 7 && kids.size() != 10) {
    return b.fail("a stateVector holds EPOCH and 6 or 9 numbers", line_of(state));
  }
  std::string epoch;
  std::vector<std::string> numbers;
  for (size_t k = 0; k < kids.size(); ++k) {
    if (!is(kids[k], kStateElements[k])) {
      return b.fail("<" + name_of(kids[k]) + "> where <" + kStateElements[k] + "> belongs",
                    line_of(kids[k]));
    }
    std::string text;
    if (!leaf_text(b, kids[k], &text)) return false;
    if (k == 0) {
      epoch = text;
    } else {
      numbers.push_back(text);
    }
  }
  // The numbers go on as text; the builder converts and checks them.
  return b.data_line(epoch, numbers, line_of(state));
}

// Expected order: leading COMMENTs, EPOCH, optional COV_REF_FRAME, then the 21 values and nothing
// after.
bool read_covariance(oem_builder& b, const xmlNode* matrix) {
  std::vector<const xmlNode*> kids;
  if (!children(b, matrix, &kids)) return false;
  size_t i = 0;
  skip_comments(kids, &i);
  std::string epoch, frame;
  if (i == kids.size() || !is(kids[i], "EPOCH")) {
    return b.fail("a covarianceMatrix opens with EPOCH", line_of(matrix));
  }
  // kids[i++] reads EPOCH and moves past it, so i then points at what follows.
  if (!leaf_text(b, kids[i++], &epoch)) return false;
  if (i < kids.size() && is(kids[i], "COV_REF_FRAME")) {
    if (!leaf_text(b, kids[i++], &frame)) return false;
    // i has already moved on, so the frame element is kids[i - 1]. An absent frame reaches the
    // builder as an empty string; a present but empty one is refused here.
    if (frame.empty()) return b.fail("COV_REF_FRAME has no value", line_of(kids[i - 1]));
  }
  std::vector<std::string> values;
  for (const char* name : kCovarianceElements) {
    if (i == kids.size()) {
      return b.fail(std::string("covarianceMatrix lacks <") + name + ">", line_of(matrix));
    }
    if (!is(kids[i], name)) {
      return b.fail("<" + name_of(kids[i]) + "> where <" + name + "> belongs", line_of(kids[i]));
    }
    std::string text;
    if (!leaf_text(b, kids[i++], &text)) return false;
    values.push_back(text);
  }
  // Any element left after the 21 values fails, including a COMMENT.
  if (i != kids.size()) {
    return b.fail("<" + name_of(kids[i]) + "> after the covariance values", line_of(kids[i]));
  }
  return b.covariance(epoch, frame, values, line_of(matrix));
}

// After leading comments, state vectors and covariance matrices may come in any mix; each goes to
// the builder as soon as it is read, so the builder sees them in document order.
bool read_data(oem_builder& b, const xmlNode* data) {
  std::vector<const xmlNode*> kids;
  if (!children(b, data, &kids)) return false;
  size_t i = 0;
  skip_comments(kids, &i);
  for (; i < kids.size(); ++i) {
    const xmlNode* k = kids[i];
    if (is(k, "stateVector")) {
      if (!read_state(b, k)) return false;
    } else if (is(k, "covarianceMatrix")) {
      if (!read_covariance(b, k)) return false;
    } else if (is(k, "COMMENT")) {
      return b.fail("COMMENT is allowed only at the start of <data>", line_of(k));
    } else {
      return b.fail("unexpected <" + name_of(k) + "> in <data>", line_of(k));
    }
  }
  return true;
}

// Drives the builder in document order: version, header keywords, end_header, then for each
// segment begin_segment, metadata keywords, end_metadata, its data lines and covariances, and
// finally finish.
bool read_oem(oem_builder& b, const xmlNode* root) {
  if (!is(root, "oem")) return b.fail("the root element is not <oem>", line_of(root));
  // xmlGetProp hands back a copy the caller frees with xmlFree; both are copied into strings
  // before freeing.
  xmlChar* id = xmlGetProp(root, reinterpret_cast<const xmlChar*>("id"));
  xmlChar* version = xmlGetProp(root, reinterpret_cast<const xmlChar*>("version"));
  const std::string id_text = id != nullptr ? reinterpret_cast<const char*>(id) : "";
  const std::string version_text = version != nullptr ? reinterpret_cast<const char*>(version) : "";
  xmlFree(id);
  xmlFree(version);
  // A missing id attribute fails this check too.
  if (id_text != "CCSDS_OEM_VERS") {
    return b.fail("<oem> needs id=\"CCSDS_OEM_VERS\"", line_of(root));
  }
  if (!b.version(version_text, line_of(root))) return false;

  std::vector<const xmlNode*> kids;
  if (!children(b, root, &kids)) return false;
  // Exactly two children, header first and body second; anything else, including an empty <oem>,
  // fails.
  if (kids.size() != 2 || !is(kids[0], "header") || !is(kids[1], "body")) {
    return b.fail("<oem> holds a <header> and a <body>", line_of(root));
  }
  std::vector<const xmlNode*> header;
  if (!children(b, kids[0], &header)) return false;
  size_t i = 0;
  skip_comments(header, &i);
  for (; i < header.size(); ++i) {
    if (is(header[i], "COMMENT")) {
      return b.fail("COMMENT is allowed only at the start of <header>", line_of(header[i]));
    }
    std::string value;
    if (!leaf_text(b, header[i], &value) ||
        !b.header_keyword(name_of(header[i]), value, line_of(header[i]))) {
      return false;
    }
  }
  if (!b.end_header(line_of(kids[0]))) return false;

  std::vector<const xmlNode*> segments;
  if (!children(b, kids[1], &segments)) return false;
  for (const xmlNode* seg : segments) {
    // Only <segment> elements; a body with none reaches finish without any segment.
    if (!is(seg, "segment")) return b.fail("unexpected <" + name_of(seg) + "> in <body>", line_of(seg));
    std::vector<const xmlNode*> parts;
    if (!children(b, seg, &parts)) return false;
    if (parts.size() != 2 || !is(parts[0], "metadata") || !is(parts[1], "data")) {
      return b.fail("a <segment> holds <metadata> and <data>", line_of(seg));
    }
    // Short-circuit order keeps begin_segment before the metadata and the metadata before the
    // data.
    if (!b.begin_segment(line_of(seg)) || !read_metadata(b, parts[0]) || !read_data(b, parts[1])) {
      return false;
    }
  }
  return b.finish(line_of(kids[1]));
}

// Deleters so the unique_ptrs release the document and parser context on every return path.
struct doc_deleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ctxt_deleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

bool oem_read_xml(const std::string& text, oem_builder& b) {
  std::unique_ptr<xmlParserCtxt, ctxt_deleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) return b.fail("out of memory", 0);
  // No network, no entity substitution, no messages of libxml2's own on
  // stderr: what is wrong is reported through the builder.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_BIG_LINES;
  // The file name is passed as the document URL; with no encoding given, libxml2 works it out from
  // the text itself.
  std::unique_ptr<xmlDoc, doc_deleter> doc(xmlCtxtReadMemory(
      ctxt.get(), text.data(), static_cast<int>(text.size()), b.file().c_str(), nullptr, options));
  if (!doc) {
    // The context's last error gives the message and its line; libxml2 messages end with a
    // newline, hence the trim.
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string why = e != nullptr && e->message != nullptr ? trim(e->message) : "not well-formed";
    return b.fail("not well-formed XML: " + why, e != nullptr ? e->line : 0);
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return b.fail("a document type declaration is not allowed in an OEM", 1);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return b.fail("no root element", 1);
  return read_oem(b, root);
}
