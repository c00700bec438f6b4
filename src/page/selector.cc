#include "page/selector.h"

namespace page {

namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

const GumboVector* Children(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

bool IsText(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// The id of a `p` element that `p#id` could select, or nothing.
const char* ParagraphId(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_P) return nullptr;
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, "id");
  return attr && IsIdent(attr->value) ? attr->value : nullptr;
}

}  // namespace

bool IsIdent(std::string_view id) {
  std::size_t i = 0;
  if (i < id.size() && id[i] == '-') ++i;
  if (i < id.size() && id[i] == '-') {
    ++i;  // "--" starts an identifier by itself
  } else if (i >= id.size() || !IsNameStart(static_cast<unsigned char>(id[i]))) {
    return false;
  }
  for (; i < id.size(); ++i) {
    if (!IsNameChar(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

Paragraphs CollectParagraphs(const GumboNode* root) {
  Paragraphs page;
  // The text is joined once its size is known: a page's text can be most of
  // the page, and growing it step by step would copy it again and again.
  std::vector<std::string_view> pieces;
  std::size_t size = 0;
  // The walk keeps its own stack, so that a page of deeply nested markup
  // cannot exhaust the call stack. A step without a node closes the
  // paragraph numbered `closes`, once everything below it has been visited.
  struct Step {
    const GumboNode* node;
    std::size_t closes;
  };
  std::vector<Step> stack{{root, 0}};
  std::size_t open = 0;  // paragraphs that the walk is inside
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.node == nullptr) {
      page.found[step.closes].end = size;
      --open;
      continue;
    }
    if (IsText(step.node)) {
      if (open > 0) {
        pieces.emplace_back(step.node->v.text.text);
        size += pieces.back().size();
      }
      continue;
    }
    if (const char* id = ParagraphId(step.node)) {
      stack.push_back({nullptr, page.found.size()});
      page.found.push_back({id, size, 0});
      ++open;
    }
    if (const GumboVector* kids = Children(step.node)) {
      for (unsigned i = kids->length; i-- > 0;) {
        stack.push_back({static_cast<const GumboNode*>(kids->data[i]), 0});
      }
    }
  }
  page.text.reserve(size);
  for (std::string_view piece : pieces) page.text += piece;
  return page;
}

std::optional<std::string> SelectedText(const Paragraphs& page, std::string_view id, std::size_t cap) {
  std::size_t size = 0;
  for (const auto& p : page.found) {
    if (p.id == id) {
      size += p.end - p.begin;
      if (size > cap) return std::nullopt;
    }
  }
  std::string text;
  text.reserve(size);
  for (const auto& p : page.found) {
    if (p.id == id) text.append(page.text, p.begin, p.end - p.begin);
  }
  return text;
}

}  // namespace page
